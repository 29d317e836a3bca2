      *> IO-CONTROL: the control block passed to every I/O entry of
      *> the kalvoio library, first parameter of each CALL. Positions
      *> in the comments are 1-based; the library never touches a
      *> FILLER or anything after position 616.
       01  IO-CONTROL.
      *>   1-46     reserved for the application
           05  FILLER                  PIC X(46).
      *>   47-49    outcome of the call; must be "000" when it begins
           05  IO-RETURN-CODE          PIC X(3).
               88  IO-OK               VALUE "000".
               88  IO-FUNCTION-REFUSED VALUE "001".
               88  IO-NOT-AVAILABLE    VALUE "002".
               88  IO-INVALID-KEY      VALUE "004".
               88  IO-END-OF-FILE      VALUE "008".
               88  IO-ALREADY-OPEN     VALUE "014".
               88  IO-ALREADY-CLOSED   VALUE "015".
               88  IO-OTHER-FAILURE    VALUE "016".
               88  IO-OPEN-FAILED      VALUE "018".
               88  IO-ENGINE-ERROR     VALUE "019".
               88  IO-CALL-REFUSED     VALUE "900".
      *>   50-52    reserved
           05  FILLER                  PIC X(3).
      *>   53-54    file status of the last engine operation
           05  IO-FILE-STATUS          PIC X(2).
      *>   55-57    error number of a class-9 status (9/nnn)
           05  IO-STATUS-EXT           PIC X(3).
      *>   58-70    reserved
           05  FILLER                  PIC X(13).
      *>   71-72    function code of the request
           05  IO-FUNCTION             PIC X(2).
      *>   73-96    first 24 characters of the data file's path
           05  IO-FILE-PATH            PIC X(24).
      *>   97-320   reserved
           05  FILLER                  PIC X(224).
      *>   321-356  data directory, with its trailing separator
           05  IO-DATA-DIR             PIC X(36).
      *>   357-536  reserved
           05  FILLER                  PIC X(180).
      *>   537-616  open state of each file: "C" closed, "I" input,
      *>            "D" input and output, "S" second record view
           05  IO-OPEN-TABLE.
               10  IO-ACCT-STATE       PIC X.
               10  IO-ATYP-STATE       PIC X.
               10  IO-CLAIM-STATE      PIC X.
               10  IO-CODE-STATE       PIC X.
               10  IO-CRED-STATE       PIC X.
               10  FILLER              PIC X.
               10  IO-DEBIT-STATE      PIC X.
               10  FILLER              PIC X.
               10  IO-DX-STATE         PIC X.
               10  IO-ERR-STATE        PIC X.
               10  IO-INSC-STATE       PIC X.
               10  IO-NAME-STATE       PIC X.
               10  IO-PAT-STATE        PIC X.
               10  IO-PLACE-STATE      PIC X.
               10  IO-PROC-STATE       PIC X.
               10  IO-PROV-STATE       PIC X.
               10  IO-REFDR-STATE      PIC X.
               10  FILLER              PIC X(3).
               10  IO-CLMH-STATE       PIC X.
               10  IO-DAYS-STATE       PIC X.
               10  FILLER              PIC X(2).
               10  IO-ANOT-STATE       PIC X.
               10  FILLER              PIC X(2).
               10  IO-EMCH-STATE       PIC X.
               10  FILLER              PIC X.
               10  IO-PATI-STATE       PIC X.
               10  FILLER              PIC X(11).
               10  IO-ARCLAIM-STATE    PIC X.
               10  IO-DEBIT2-STATE     PIC X.
               10  IO-CRED2-STATE      PIC X.
               10  IO-CLMS-STATE       PIC X.
               10  IO-STMTH-STATE      PIC X.
               10  IO-CRSP-STATE       PIC X.
               10  FILLER              PIC X(16).
               10  IO-APPTS-STATE      PIC X.
               10  IO-APPTP-STATE      PIC X.
               10  FILLER              PIC X(11).
               10  IO-INSEXT-STATE     PIC X.
               10  FILLER              PIC X.
               10  IO-APSUM-STATE      PIC X.
               10  IO-APPAT-STATE      PIC X.
           05  IO-OPEN-STATES REDEFINES IO-OPEN-TABLE.
               10  IO-OPEN-STATE       PIC X OCCURS 80.
