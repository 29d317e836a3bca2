      *> The claim-file workload through the library's CLAIMIO entry.
      *> Arguments: N KEYFILE DATADIR (with its trailing "/").
      *> Prints "op microseconds-per-op".
       IDENTIFICATION DIVISION.
       PROGRAM-ID. VIAIO.
       ENVIRONMENT DIVISION.
       INPUT-OUTPUT SECTION.
       FILE-CONTROL.
           SELECT KEY-FILE ASSIGN TO WS-KEYPATH
               ORGANIZATION LINE SEQUENTIAL.
       DATA DIVISION.
       FILE SECTION.
       FD  KEY-FILE.
       01  KEY-LINE.
           05  KL-KEY          PIC X(14).
           05  KL-ALT          PIC X(8).
       WORKING-STORAGE SECTION.
       COPY "IOCONTROL.cpy".
       01  CLM-REC.
           05  CLM-KEY         PIC X(14).
           05  CLM-DATA        PIC X(328).
           05  CLM-ALT         PIC X(8).
           05  FILLER          PIC X(34).
       01  WS-ARGS             PIC X(300).
       01  WS-NTEXT            PIC X(12).
       01  WS-KEYPATH          PIC X(200).
       01  WS-DIR              PIC X(36).
       01  WS-N                PIC 9(9) COMP-5.
       01  WS-I                PIC 9(9) COMP-5.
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
               INTO WS-NTEXT WS-KEYPATH WS-DIR
           MOVE FUNCTION NUMVAL(WS-NTEXT) TO WS-N
           OPEN INPUT KEY-FILE
           PERFORM VARYING WS-I FROM 1 BY 1 UNTIL WS-I > WS-N
               READ KEY-FILE
               MOVE KL-KEY TO KT-KEY(WS-I)
               MOVE KL-ALT TO KT-ALT(WS-I)
           END-PERFORM
           CLOSE KEY-FILE
           MOVE SPACES TO IO-CONTROL
           MOVE ALL "C" TO IO-OPEN-TABLE
           MOVE WS-DIR TO IO-DATA-DIR
           MOVE "000" TO IO-RETURN-CODE
           MOVE "15" TO IO-FUNCTION
           CALL "CLAIMIO" USING IO-CONTROL CLM-REC
           MOVE "11" TO IO-FUNCTION
           CALL "CLAIMIO" USING IO-CONTROL CLM-REC
           IF IO-RETURN-CODE NOT = "000"
               DISPLAY "open failed " IO-RETURN-CODE " " IO-FILE-STATUS
               MOVE 1 TO RETURN-CODE
               GOBACK
           END-IF

           MOVE ALL "x" TO CLM-REC
           MOVE "40" TO IO-FUNCTION
           CALL "KVNOW" USING WS-T0
           PERFORM VARYING WS-I FROM 1 BY 1 UNTIL WS-I > WS-N
               MOVE KT-KEY(WS-I) TO CLM-KEY
               MOVE KT-ALT(WS-I) TO CLM-ALT
               CALL "CLAIMIO" USING IO-CONTROL CLM-REC
               PERFORM CHECK-RC
           END-PERFORM
           CALL "KVNOW" USING WS-T1
           MOVE "write" TO WS-OP MOVE WS-N TO WS-READS
           PERFORM SHOW

           MOVE "30" TO IO-FUNCTION
           CALL "KVNOW" USING WS-T0
           PERFORM VARYING WS-I FROM WS-N BY -1 UNTIL WS-I < 1
               MOVE KT-KEY(WS-I) TO CLM-KEY
               CALL "CLAIMIO" USING IO-CONTROL CLM-REC
               PERFORM CHECK-RC
           END-PERFORM
           CALL "KVNOW" USING WS-T1
           MOVE "read-key" TO WS-OP MOVE WS-N TO WS-READS
           PERFORM SHOW

           MOVE LOW-VALUES TO CLM-KEY
           MOVE "20" TO IO-FUNCTION
           CALL "CLAIMIO" USING IO-CONTROL CLM-REC
           MOVE "31" TO IO-FUNCTION
           MOVE 0 TO WS-READS
           CALL "KVNOW" USING WS-T0
           PERFORM UNTIL IO-RETURN-CODE NOT = "000"
               CALL "CLAIMIO" USING IO-CONTROL CLM-REC
               IF IO-RETURN-CODE = "000" ADD 1 TO WS-READS END-IF
           END-PERFORM
           CALL "KVNOW" USING WS-T1
           MOVE "000" TO IO-RETURN-CODE
           IF WS-READS NOT = WS-N ADD 1 TO WS-ERRORS END-IF
           MOVE "read-next" TO WS-OP
           PERFORM SHOW

           MOVE 0 TO WS-READS
           CALL "KVNOW" USING WS-T0
           PERFORM VARYING WS-I FROM 1 BY 100 UNTIL WS-I > WS-N
               MOVE KT-ALT(WS-I) TO CLM-ALT
               MOVE "21" TO IO-FUNCTION
               CALL "CLAIMIO" USING IO-CONTROL CLM-REC
               MOVE "31" TO IO-FUNCTION
               CALL "CLAIMIO" USING IO-CONTROL CLM-REC
               PERFORM UNTIL IO-RETURN-CODE NOT = "000"
                       OR CLM-ALT NOT = KT-ALT(WS-I)
                   ADD 1 TO WS-READS
                   CALL "CLAIMIO" USING IO-CONTROL CLM-REC
               END-PERFORM
               MOVE "000" TO IO-RETURN-CODE
           END-PERFORM
           CALL "KVNOW" USING WS-T1
           MOVE "alt-browse" TO WS-OP
           PERFORM SHOW

           MOVE "50" TO IO-FUNCTION
           CALL "KVNOW" USING WS-T0
           PERFORM VARYING WS-I FROM 1 BY 1 UNTIL WS-I > WS-N
               MOVE KT-KEY(WS-I) TO CLM-KEY
               MOVE KT-ALT(WS-I) TO CLM-ALT
               MOVE "y" TO CLM-DATA(1:1)
               CALL "CLAIMIO" USING IO-CONTROL CLM-REC
               PERFORM CHECK-RC
           END-PERFORM
           CALL "KVNOW" USING WS-T1
           MOVE "rewrite-locked" TO WS-OP MOVE WS-N TO WS-READS
           PERFORM SHOW
           MOVE "90" TO IO-FUNCTION
           CALL "CLAIMIO" USING IO-CONTROL CLM-REC
           IF WS-ERRORS NOT = 0
               DISPLAY "errors " WS-ERRORS
               MOVE 1 TO RETURN-CODE
           END-IF
           GOBACK.

       CHECK-RC.
           IF IO-RETURN-CODE NOT = "000"
               ADD 1 TO WS-ERRORS
               MOVE "000" TO IO-RETURN-CODE
           END-IF.

       SHOW.
           IF WS-READS = 0 MOVE 1 TO WS-READS END-IF
           COMPUTE WS-US = (WS-T1 - WS-T0) / WS-READS
           MOVE WS-US TO WS-US-OUT
           DISPLAY FUNCTION TRIM(WS-OP) " " FUNCTION TRIM(WS-US-OUT).
