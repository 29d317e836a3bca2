      *> PRACTICE: keeps a small practice through the kalvoio library
      *> and prints a transcript of every call and its outcome.
      *> Patients, an account, claims that share a claim date (the
      *> claim file's alternate key), a credit, appointments, and
      *> numbers handed out by the customer counters.
      *> Run with the data directory as its argument. Exits 1 when a
      *> call ends with a return code other than the one expected.
       IDENTIFICATION DIVISION.
       PROGRAM-ID. PRACTICE.
       DATA DIVISION.
       WORKING-STORAGE SECTION.
       COPY "IOCONTROL.cpy".
       01  WS-DIR              PIC X(36).
       01  WS-ENTRY            PIC X(8).
       01  WS-STATE            PIC X.
       01  WS-EXPECT           PIC X(3).
       01  WS-NOTE             PIC X(50).
       01  WS-FAILURES         PIC 9(4) VALUE 0.
       01  WS-SHOW             PIC X(50).
       01  WS-N                PIC 9(2).
       01  WS-LINE.
           05  WS-L-ENTRY      PIC X(8).
           05  FILLER          PIC X VALUE SPACE.
           05  WS-L-FUNC       PIC X(2).
           05  FILLER          PIC X(2) VALUE " ".
           05  WS-L-RC         PIC X(3).
           05  FILLER          PIC X(2) VALUE " ".
           05  WS-L-STATUS     PIC X(5).
           05  FILLER          PIC X(2) VALUE " ".
           05  WS-L-STATE      PIC X.
           05  FILLER          PIC X(2) VALUE " ".
           05  WS-L-NOTE       PIC X(50).
      *> Record areas, one per file (only the keys are the library's).
       01  CUST-REC.
           05  FILLER          PIC X(168).
           05  CUST-COUNTER-1  PIC 9(10).
           05  CUST-COUNTER-2  PIC 9(10).
           05  FILLER          PIC X(908).
           05  CUST-INCR-1     PIC X(2).
           05  CUST-INCR-2     PIC X(2).
           05  CUST-MODE       PIC X.
           05  FILLER          PIC X(19).
       01  PAT-REC.
           05  PAT-KEY         PIC X(10).
           05  PAT-FAMILY      PIC X(10).
           05  PAT-GIVEN       PIC X(20).
           05  FILLER          PIC X(244).
       01  ACCT-REC.
           05  ACCT-KEY        PIC X(12).
           05  ACCT-NAME       PIC X(30).
           05  ACCT-BALANCE    PIC 9(7)V99.
           05  FILLER          PIC X(257).
       01  CLAIM-REC.
           05  CLAIM-KEY.
               10  CLAIM-ACCT  PIC X(10).
               10  CLAIM-SEQ   PIC 9(4).
           05  CLAIM-TEXT      PIC X(30).
           05  CLAIM-AMOUNT    PIC 9(7)V99.
           05  FILLER          PIC X(289).
           05  CLAIM-DATE      PIC X(8).
           05  FILLER          PIC X(34).
       01  CRED-REC.
           05  CRED-KEY        PIC X(16).
           05  CRED-ACCT       PIC X(16).
           05  CRED-TEXT       PIC X(54).
           05  CRED-DATE       PIC X(8).
           05  FILLER          PIC X(38).
       01  APPT-REC.
           05  APPT-KEY        PIC X(20).
           05  APPT-PATIENT    PIC X(10).
           05  APPT-DATE       PIC X(8).
           05  APPT-TEXT       PIC X(64).
       PROCEDURE DIVISION.
       MAIN.
           ACCEPT WS-DIR FROM COMMAND-LINE
           IF WS-DIR = SPACES
               MOVE "demo-data/" TO WS-DIR
           END-IF
           MOVE SPACES TO IO-CONTROL
           MOVE ALL "C" TO IO-OPEN-TABLE
           MOVE WS-DIR TO IO-DATA-DIR
           MOVE "000" TO IO-RETURN-CODE
           DISPLAY "kalvoio practice demo, data directory "
                   FUNCTION TRIM(WS-DIR)
           DISPLAY "entry    fn  rc   status  st  what"
           DISPLAY "-------- --  ---  -----   --  ----"
           PERFORM DO-CREATE-FILES
           PERFORM DO-NUMBERS
           PERFORM DO-PATIENTS
           PERFORM DO-ACCOUNT
           PERFORM DO-CLAIMS
           PERFORM DO-CREDIT
           PERFORM DO-APPOINTMENTS
           PERFORM DO-CLOSE-FILES
           DISPLAY " "
           IF WS-FAILURES = 0
               DISPLAY "all calls ended as expected"
           ELSE
               DISPLAY WS-FAILURES " call(s) did not end as expected"
               MOVE 1 TO RETURN-CODE
           END-IF
           GOBACK.

       DO-CREATE-FILES.
           MOVE "15" TO IO-FUNCTION MOVE "000" TO WS-EXPECT
           MOVE "create patient file" TO WS-NOTE
           CALL "PATIO" USING IO-CONTROL PAT-REC
           MOVE "PATIO" TO WS-ENTRY MOVE IO-PAT-STATE TO WS-STATE
           PERFORM SHOW-CALL
           MOVE "create account file" TO WS-NOTE
           CALL "ACCTIO" USING IO-CONTROL ACCT-REC
           MOVE "ACCTIO" TO WS-ENTRY MOVE IO-ACCT-STATE TO WS-STATE
           PERFORM SHOW-CALL
           MOVE "create claim file" TO WS-NOTE
           CALL "CLAIMIO" USING IO-CONTROL CLAIM-REC
           MOVE "CLAIMIO" TO WS-ENTRY MOVE IO-CLAIM-STATE TO WS-STATE
           PERFORM SHOW-CALL
           MOVE "create credit file" TO WS-NOTE
           CALL "CREDIO" USING IO-CONTROL CRED-REC
           MOVE "CREDIO" TO WS-ENTRY MOVE IO-CRED-STATE TO WS-STATE
           PERFORM SHOW-CALL
           MOVE "create appointment file" TO WS-NOTE
           CALL "APPATIO" USING IO-CONTROL APPT-REC
           MOVE "APPATIO" TO WS-ENTRY MOVE IO-APPAT-STATE TO WS-STATE
           PERFORM SHOW-CALL
           MOVE SPACES TO CUST-REC
           MOVE 1000 TO CUST-COUNTER-1
           MOVE 5000 TO CUST-COUNTER-2
           MOVE "01" TO CUST-INCR-1
           MOVE "05" TO CUST-INCR-2
           MOVE "N" TO CUST-MODE
           MOVE "40" TO IO-FUNCTION
           MOVE "customer record, counters 1000/5000" TO WS-NOTE
           PERFORM CALL-CUSTIO.

       DO-NUMBERS.
           MOVE "85" TO IO-FUNCTION MOVE "000" TO WS-EXPECT
           CALL "CUSTIO" USING IO-CONTROL CUST-REC
           STRING "next account number " CUST-COUNTER-1
                  DELIMITED BY SIZE INTO WS-NOTE
           MOVE "CUSTIO" TO WS-ENTRY MOVE "-" TO WS-STATE
           PERFORM SHOW-CALL
           MOVE CUST-COUNTER-1 TO ACCT-KEY
           MOVE "86" TO IO-FUNCTION
           CALL "CUSTIO" USING IO-CONTROL CUST-REC
           STRING "next claim batch " CUST-COUNTER-2
                  DELIMITED BY SIZE INTO WS-NOTE
           PERFORM SHOW-CALL
           MOVE "30" TO IO-FUNCTION
           CALL "CUSTIO" USING IO-CONTROL CUST-REC
           STRING "customer record: counters " CUST-COUNTER-1 "/"
                  CUST-COUNTER-2 DELIMITED BY SIZE INTO WS-NOTE
           PERFORM SHOW-CALL.

       CALL-CUSTIO.
           CALL "CUSTIO" USING IO-CONTROL CUST-REC
           MOVE "CUSTIO" TO WS-ENTRY MOVE "-" TO WS-STATE
           PERFORM SHOW-CALL.

       DO-PATIENTS.
           MOVE "40" TO IO-FUNCTION MOVE "000" TO WS-EXPECT
           MOVE SPACES TO PAT-REC
           MOVE "P000000003" TO PAT-KEY MOVE "SMITH" TO PAT-FAMILY
           MOVE "ANNA" TO PAT-GIVEN PERFORM WRITE-PATIENT
           MOVE "P000000001" TO PAT-KEY MOVE "JONES" TO PAT-FAMILY
           MOVE "BRIAN" TO PAT-GIVEN PERFORM WRITE-PATIENT
           MOVE "P000000002" TO PAT-KEY MOVE "SMITH" TO PAT-FAMILY
           MOVE "CARLA" TO PAT-GIVEN PERFORM WRITE-PATIENT
           MOVE "P000000001" TO PAT-KEY MOVE "BRIAN" TO PAT-GIVEN
           MOVE "004" TO WS-EXPECT
           MOVE "same patient key again: refused" TO WS-NOTE
           CALL "PATIO" USING IO-CONTROL PAT-REC
           MOVE IO-PAT-STATE TO WS-STATE PERFORM SHOW-CALL
           MOVE "000" TO IO-RETURN-CODE
      *>   Position on the family name (alternate key) and browse.
           MOVE "000" TO WS-EXPECT
           MOVE "SMITH" TO PAT-FAMILY
           MOVE "21" TO IO-FUNCTION
           MOVE "position on family name SMITH" TO WS-NOTE
           CALL "PATIO" USING IO-CONTROL PAT-REC
           MOVE IO-PAT-STATE TO WS-STATE PERFORM SHOW-CALL
           MOVE "31" TO IO-FUNCTION
           PERFORM 3 TIMES
               CALL "PATIO" USING IO-CONTROL PAT-REC
               MOVE IO-PAT-STATE TO WS-STATE
               IF IO-RETURN-CODE = "000"
                   STRING "read " PAT-KEY " " PAT-FAMILY " " PAT-GIVEN
                       DELIMITED BY SIZE INTO WS-NOTE
               ELSE
                   MOVE "008" TO WS-EXPECT
                   MOVE "end of the patient file" TO WS-NOTE
               END-IF
               PERFORM SHOW-CALL
           END-PERFORM
           MOVE "000" TO IO-RETURN-CODE
           MOVE "000" TO WS-EXPECT
           MOVE "P000000009" TO PAT-KEY
           MOVE "30" TO IO-FUNCTION MOVE "004" TO WS-EXPECT
           MOVE "read a patient not on file" TO WS-NOTE
           CALL "PATIO" USING IO-CONTROL PAT-REC
           MOVE IO-PAT-STATE TO WS-STATE PERFORM SHOW-CALL
           MOVE "000" TO IO-RETURN-CODE
           MOVE "000" TO WS-EXPECT.

       WRITE-PATIENT.
           STRING "write patient " PAT-KEY " " PAT-FAMILY
               DELIMITED BY SIZE INTO WS-NOTE
           CALL "PATIO" USING IO-CONTROL PAT-REC
           MOVE "PATIO" TO WS-ENTRY MOVE IO-PAT-STATE TO WS-STATE
           PERFORM SHOW-CALL.

       DO-ACCOUNT.
           MOVE "ACCTIO" TO WS-ENTRY
           MOVE "JONES FAMILY" TO ACCT-NAME
           MOVE 0 TO ACCT-BALANCE
           MOVE "40" TO IO-FUNCTION
           STRING "write account " ACCT-KEY DELIMITED BY SIZE
               INTO WS-NOTE
           CALL "ACCTIO" USING IO-CONTROL ACCT-REC
           MOVE IO-ACCT-STATE TO WS-STATE PERFORM SHOW-CALL
           MOVE 125.50 TO ACCT-BALANCE
           MOVE "50" TO IO-FUNCTION
           MOVE "rewrite account, balance 125.50" TO WS-NOTE
           CALL "ACCTIO" USING IO-CONTROL ACCT-REC
           MOVE IO-ACCT-STATE TO WS-STATE PERFORM SHOW-CALL
           MOVE 0 TO ACCT-BALANCE
           MOVE "30" TO IO-FUNCTION
           CALL "ACCTIO" USING IO-CONTROL ACCT-REC
           STRING "read account back, balance " ACCT-BALANCE
               DELIMITED BY SIZE INTO WS-NOTE
           MOVE IO-ACCT-STATE TO WS-STATE PERFORM SHOW-CALL.

       DO-CLAIMS.
           MOVE "CLAIMIO" TO WS-ENTRY
           MOVE "40" TO IO-FUNCTION
           MOVE SPACES TO CLAIM-REC
           MOVE ACCT-KEY TO CLAIM-ACCT
           PERFORM VARYING WS-N FROM 1 BY 1 UNTIL WS-N > 3
               MOVE WS-N TO CLAIM-SEQ
               MOVE "OFFICE VISIT" TO CLAIM-TEXT
               COMPUTE CLAIM-AMOUNT = 40 * WS-N
               IF WS-N < 3
                   MOVE "20261218" TO CLAIM-DATE
               ELSE
                   MOVE "20261219" TO CLAIM-DATE
               END-IF
               STRING "write claim " CLAIM-KEY " dated " CLAIM-DATE
                   DELIMITED BY SIZE INTO WS-NOTE
               CALL "CLAIMIO" USING IO-CONTROL CLAIM-REC
               MOVE IO-CLAIM-STATE TO WS-STATE PERFORM SHOW-CALL
           END-PERFORM
      *>   The claims of one day, through the alternate key.
           MOVE "20261218" TO CLAIM-DATE
           MOVE "21" TO IO-FUNCTION
           MOVE "position on claim date 20261218" TO WS-NOTE
           CALL "CLAIMIO" USING IO-CONTROL CLAIM-REC
           MOVE IO-CLAIM-STATE TO WS-STATE PERFORM SHOW-CALL
           MOVE "31" TO IO-FUNCTION
           PERFORM 4 TIMES
               CALL "CLAIMIO" USING IO-CONTROL CLAIM-REC
               MOVE IO-CLAIM-STATE TO WS-STATE
               IF IO-RETURN-CODE = "000"
                   STRING "read claim " CLAIM-KEY " dated " CLAIM-DATE
                       DELIMITED BY SIZE INTO WS-NOTE
               ELSE
                   MOVE "008" TO WS-EXPECT
                   MOVE "end of the claim file" TO WS-NOTE
               END-IF
               PERFORM SHOW-CALL
           END-PERFORM
           MOVE "000" TO IO-RETURN-CODE
           MOVE "000" TO WS-EXPECT
      *>   A locked rewrite of the second claim.
           MOVE 2 TO CLAIM-SEQ
           MOVE "30" TO IO-FUNCTION
           MOVE "read claim 2" TO WS-NOTE
           CALL "CLAIMIO" USING IO-CONTROL CLAIM-REC
           MOVE IO-CLAIM-STATE TO WS-STATE PERFORM SHOW-CALL
           MOVE 95.00 TO CLAIM-AMOUNT
           MOVE "50" TO IO-FUNCTION
           MOVE "locked rewrite of claim 2, amount 95.00" TO WS-NOTE
           CALL "CLAIMIO" USING IO-CONTROL CLAIM-REC
           MOVE IO-CLAIM-STATE TO WS-STATE PERFORM SHOW-CALL
           MOVE 0 TO CLAIM-AMOUNT
           MOVE "30" TO IO-FUNCTION
           CALL "CLAIMIO" USING IO-CONTROL CLAIM-REC
           STRING "read claim 2 back, amount " CLAIM-AMOUNT
               DELIMITED BY SIZE INTO WS-NOTE
           MOVE IO-CLAIM-STATE TO WS-STATE PERFORM SHOW-CALL.

       DO-CREDIT.
           MOVE "CREDIO" TO WS-ENTRY
           MOVE SPACES TO CRED-REC
           STRING ACCT-KEY "0001" DELIMITED BY SIZE INTO CRED-KEY
           MOVE ACCT-KEY TO CRED-ACCT
           MOVE "PAYMENT BY CHEQUE 40.00" TO CRED-TEXT
           MOVE "20261218" TO CRED-DATE
           MOVE "40" TO IO-FUNCTION
           MOVE "write credit: payment by cheque" TO WS-NOTE
           CALL "CREDIO" USING IO-CONTROL CRED-REC
           MOVE IO-CRED-STATE TO WS-STATE PERFORM SHOW-CALL
           MOVE SPACES TO CRED-TEXT
           MOVE "30" TO IO-FUNCTION
           CALL "CREDIO" USING IO-CONTROL CRED-REC
           STRING "read credit: " CRED-TEXT DELIMITED BY SIZE
               INTO WS-NOTE
           MOVE IO-CRED-STATE TO WS-STATE PERFORM SHOW-CALL.

       DO-APPOINTMENTS.
           MOVE "APPATIO" TO WS-ENTRY
           MOVE SPACES TO APPT-REC
           MOVE "202612210900DRLEE" TO APPT-KEY
           MOVE "P000000003" TO APPT-PATIENT
           MOVE "20261221" TO APPT-DATE
           MOVE "CHECK-UP" TO APPT-TEXT
           MOVE "40" TO IO-FUNCTION
           MOVE "book appointment 21 Dec 09:00" TO WS-NOTE
           CALL "APPATIO" USING IO-CONTROL APPT-REC
           MOVE IO-APPAT-STATE TO WS-STATE PERFORM SHOW-CALL
           MOVE "202612211000DRLEE" TO APPT-KEY
           MOVE "P000000002" TO APPT-PATIENT
           MOVE "FOLLOW-UP" TO APPT-TEXT
           MOVE "book appointment 21 Dec 10:00" TO WS-NOTE
           CALL "APPATIO" USING IO-CONTROL APPT-REC
           MOVE IO-APPAT-STATE TO WS-STATE PERFORM SHOW-CALL
           MOVE "202612210900DRLEE" TO APPT-KEY
           MOVE SPACES TO APPT-TEXT
           MOVE "30" TO IO-FUNCTION
           CALL "APPATIO" USING IO-CONTROL APPT-REC
           STRING "read appointment: " APPT-PATIENT " " APPT-TEXT
               DELIMITED BY SIZE INTO WS-NOTE
           MOVE IO-APPAT-STATE TO WS-STATE PERFORM SHOW-CALL.

       DO-CLOSE-FILES.
           MOVE "90" TO IO-FUNCTION
           IF IO-PAT-STATE NOT = "C"
               MOVE "close" TO WS-NOTE
               CALL "PATIO" USING IO-CONTROL PAT-REC
               MOVE "PATIO" TO WS-ENTRY MOVE IO-PAT-STATE TO WS-STATE
               PERFORM SHOW-CALL
           END-IF
           IF IO-ACCT-STATE NOT = "C"
               MOVE "close" TO WS-NOTE
               CALL "ACCTIO" USING IO-CONTROL ACCT-REC
               MOVE "ACCTIO" TO WS-ENTRY MOVE IO-ACCT-STATE TO WS-STATE
               PERFORM SHOW-CALL
           END-IF
           IF IO-CLAIM-STATE NOT = "C"
               MOVE "close" TO WS-NOTE
               CALL "CLAIMIO" USING IO-CONTROL CLAIM-REC
               MOVE "CLAIMIO" TO WS-ENTRY
               MOVE IO-CLAIM-STATE TO WS-STATE
               PERFORM SHOW-CALL
           END-IF
           IF IO-CRED-STATE NOT = "C"
               MOVE "close" TO WS-NOTE
               CALL "CREDIO" USING IO-CONTROL CRED-REC
               MOVE "CREDIO" TO WS-ENTRY MOVE IO-CRED-STATE TO WS-STATE
               PERFORM SHOW-CALL
           END-IF
           IF IO-APPAT-STATE NOT = "C"
               MOVE "close" TO WS-NOTE
               CALL "APPATIO" USING IO-CONTROL APPT-REC
               MOVE "APPATIO" TO WS-ENTRY
               MOVE IO-APPAT-STATE TO WS-STATE
               PERFORM SHOW-CALL
           END-IF.

      *> One line of the transcript; counts outcomes not expected.
       SHOW-CALL.
           MOVE WS-ENTRY TO WS-L-ENTRY
           MOVE IO-FUNCTION TO WS-L-FUNC
           MOVE IO-RETURN-CODE TO WS-L-RC
           MOVE SPACES TO WS-L-STATUS
           IF IO-FILE-STATUS(2:1) = "/"
               STRING IO-FILE-STATUS(1:1) "/" IO-STATUS-EXT
                   DELIMITED BY SIZE INTO WS-L-STATUS
           ELSE
               MOVE IO-FILE-STATUS TO WS-L-STATUS
           END-IF
           MOVE WS-STATE TO WS-L-STATE
           MOVE WS-NOTE TO WS-L-NOTE
           DISPLAY WS-LINE
           IF IO-RETURN-CODE NOT = WS-EXPECT
               ADD 1 TO WS-FAILURES
               DISPLAY "         ^ expected return code " WS-EXPECT
           END-IF
      *>   Acknowledge the outcome, as every caller must before its
      *>   next call.
           MOVE "000" TO IO-RETURN-CODE
           MOVE SPACES TO WS-NOTE.
