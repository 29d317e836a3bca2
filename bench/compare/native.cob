      *> The claim-file workload on the COBOL run-time's own indexed
      *> files (LOCK MODE MANUAL), for comparison with the library.
      *> Arguments: N KEYFILE DATAFILE. Keys come from KEYFILE (one
      *> 14-character key and its 8-character group per line, in the
      *> random order the script chose). Prints "op microseconds-per-op".
       IDENTIFICATION DIVISION.
       PROGRAM-ID. NATIVE.
       ENVIRONMENT DIVISION.
       INPUT-OUTPUT SECTION.
       FILE-CONTROL.
           SELECT KEY-FILE ASSIGN TO WS-KEYPATH
               ORGANIZATION LINE SEQUENTIAL.
           SELECT CLM-FILE ASSIGN TO WS-DATAPATH
               ORGANIZATION INDEXED ACCESS DYNAMIC
               RECORD KEY CLM-KEY
               ALTERNATE RECORD KEY CLM-ALT WITH DUPLICATES
               LOCK MODE MANUAL
               FILE STATUS WS-FS.
       DATA DIVISION.
       FILE SECTION.
       FD  KEY-FILE.
       01  KEY-LINE.
           05  KL-KEY          PIC X(14).
           05  KL-ALT          PIC X(8).
       FD  CLM-FILE.
       01  CLM-REC.
           05  CLM-KEY         PIC X(14).
           05  CLM-DATA        PIC X(328).
           05  CLM-ALT         PIC X(8).
           05  FILLER          PIC X(34).
       WORKING-STORAGE SECTION.
       01  WS-ARGS             PIC X(300).
       01  WS-NTEXT            PIC X(12).
       01  WS-KEYPATH          PIC X(200).
       01  WS-DATAPATH         PIC X(200).
       01  WS-FS               PIC XX.
       01  WS-N                PIC 9(9) COMP-5.
       01  WS-I                PIC 9(9) COMP-5.
       01  WS-J                PIC 9(9) COMP-5.
       01  WS-GROUPS           PIC 9(9) COMP-5.
       01  WS-READS            PIC 9(9) COMP-5.
       01  WS-T0               PIC S9(18) COMP-5.
       01  WS-T1               PIC S9(18) COMP-5.
       01  WS-US               PIC 9(9)V9(3).
       01  WS-US-OUT           PIC Z(8)9.999.
       01  WS-OP               PIC X(14).
       01  WS-ERRORS           PIC 9(9) COMP-5 VALUE 0.
       01  KEY-TABLE.
           05  KT-ENTRY OCCURS 1 TO 2000000 DEPENDING ON WS-N.
               10  KT-KEY      PIC X(14).
               10  KT-ALT      PIC X(8).
       PROCEDURE DIVISION.
       MAIN.
           ACCEPT WS-ARGS FROM COMMAND-LINE
           UNSTRING WS-ARGS DELIMITED BY ALL SPACE
               INTO WS-NTEXT WS-KEYPATH WS-DATAPATH
           MOVE FUNCTION NUMVAL(WS-NTEXT) TO WS-N
           OPEN INPUT KEY-FILE
           PERFORM VARYING WS-I FROM 1 BY 1 UNTIL WS-I > WS-N
               READ KEY-FILE
               MOVE KL-KEY TO KT-KEY(WS-I)
               MOVE KL-ALT TO KT-ALT(WS-I)
           END-PERFORM
           CLOSE KEY-FILE

           OPEN OUTPUT CLM-FILE
           CLOSE CLM-FILE
           OPEN I-O CLM-FILE
           MOVE ALL "x" TO CLM-REC
           CALL "KVNOW" USING WS-T0
           PERFORM VARYING WS-I FROM 1 BY 1 UNTIL WS-I > WS-N
               MOVE KT-KEY(WS-I) TO CLM-KEY
               MOVE KT-ALT(WS-I) TO CLM-ALT
               WRITE CLM-REC
               IF WS-FS(1:1) NOT = "0" ADD 1 TO WS-ERRORS END-IF
           END-PERFORM
           CALL "KVNOW" USING WS-T1
           MOVE "write" TO WS-OP MOVE WS-N TO WS-READS
           PERFORM SHOW

      *>   Random reads by prime key: the keys in reverse file order.
           CALL "KVNOW" USING WS-T0
           PERFORM VARYING WS-I FROM WS-N BY -1 UNTIL WS-I < 1
               MOVE KT-KEY(WS-I) TO CLM-KEY
               READ CLM-FILE KEY IS CLM-KEY
               IF WS-FS(1:1) NOT = "0" ADD 1 TO WS-ERRORS END-IF
           END-PERFORM
           CALL "KVNOW" USING WS-T1
           MOVE "read-key" TO WS-OP MOVE WS-N TO WS-READS
           PERFORM SHOW

           MOVE LOW-VALUES TO CLM-KEY
           START CLM-FILE KEY IS NOT LESS THAN CLM-KEY
           MOVE 0 TO WS-READS
           CALL "KVNOW" USING WS-T0
           PERFORM UNTIL WS-FS NOT = "00" AND WS-FS NOT = "02"
               READ CLM-FILE NEXT RECORD
               IF WS-FS = "00" OR WS-FS = "02" ADD 1 TO WS-READS
               END-IF
           END-PERFORM
           CALL "KVNOW" USING WS-T1
           IF WS-READS NOT = WS-N ADD 1 TO WS-ERRORS END-IF
           MOVE "read-next" TO WS-OP
           PERFORM SHOW

      *>   Start on the alternate key of one record in a hundred and
      *>   read next through its group of duplicates.
           MOVE 0 TO WS-READS
           CALL "KVNOW" USING WS-T0
           PERFORM VARYING WS-I FROM 1 BY 100 UNTIL WS-I > WS-N
               MOVE KT-ALT(WS-I) TO CLM-ALT
               START CLM-FILE KEY IS NOT LESS THAN CLM-ALT
               READ CLM-FILE NEXT RECORD
               PERFORM UNTIL (WS-FS NOT = "00" AND WS-FS NOT = "02")
                       OR CLM-ALT NOT = KT-ALT(WS-I)
                   ADD 1 TO WS-READS
                   READ CLM-FILE NEXT RECORD
               END-PERFORM
           END-PERFORM
           CALL "KVNOW" USING WS-T1
           MOVE "alt-browse" TO WS-OP
           PERFORM SHOW

      *>   Locked rewrites: read with lock, rewrite, unlock.
           CALL "KVNOW" USING WS-T0
           PERFORM VARYING WS-I FROM 1 BY 1 UNTIL WS-I > WS-N
               MOVE KT-KEY(WS-I) TO CLM-KEY
               READ CLM-FILE WITH LOCK KEY IS CLM-KEY
               MOVE "y" TO CLM-DATA(1:1)
               REWRITE CLM-REC
               IF WS-FS(1:1) NOT = "0" ADD 1 TO WS-ERRORS END-IF
               UNLOCK CLM-FILE
           END-PERFORM
           CALL "KVNOW" USING WS-T1
           MOVE "rewrite-locked" TO WS-OP MOVE WS-N TO WS-READS
           PERFORM SHOW
           CLOSE CLM-FILE
           IF WS-ERRORS NOT = 0
               DISPLAY "errors " WS-ERRORS
               MOVE 1 TO RETURN-CODE
           END-IF
           GOBACK.

       SHOW.
           IF WS-READS = 0 MOVE 1 TO WS-READS END-IF
           COMPUTE WS-US = (WS-T1 - WS-T0) / WS-READS
           MOVE WS-US TO WS-US-OUT
           DISPLAY FUNCTION TRIM(WS-OP) " " FUNCTION TRIM(WS-US-OUT).
