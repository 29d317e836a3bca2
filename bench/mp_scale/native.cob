      *> One process of the many-process benchmark on the COBOL
      *> run-time's own indexed files (LOCK MODE MANUAL).
      *> Arguments: load N KEYFILE DATAFILE
      *>        or: read|rewrite|mix WORKER WORKERS START SECONDS N
      *>            KEYFILE DATAFILE
      *> "load" creates the file with the N records of KEYFILE. The other
      *> modes wait until START (microseconds of the real-time clock),
      *> then work for SECONDS: reads by prime key at random ("read"),
      *> locked rewrites (read with lock, rewrite, unlock) of this
      *> process's own records, those with index WORKER modulo WORKERS
      *> ("rewrite"), or nine reads in ten and one rewrite ("mix").
      *> Prints "ops O reads R rewrites W errors E seconds S".
       IDENTIFICATION DIVISION.
       PROGRAM-ID. MPNATIVE.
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
       01  WS-ARGS             PIC X(400).
       01  WS-MODE             PIC X(8).
       01  WS-A1               PIC X(200).
       01  WS-A2               PIC X(200).
       01  WS-A3               PIC X(200).
       01  WS-A4               PIC X(200).
       01  WS-A5               PIC X(200).
       01  WS-A6               PIC X(200).
       01  WS-KEYPATH          PIC X(200).
       01  WS-DATAPATH         PIC X(200).
       01  WS-FS               PIC XX.
       01  WS-N                PIC 9(9) COMP-5.
       01  WS-I                PIC 9(9) COMP-5.
       01  WS-WORKER           PIC 9(9) COMP-5.
       01  WS-WORKERS          PIC 9(9) COMP-5.
       01  WS-OWN              PIC 9(9) COMP-5.
       01  WS-NEXT-OWN         PIC 9(9) COMP-5 VALUE 0.
       01  WS-SECS             PIC 9(5)V9(3).
       01  WS-START            PIC S9(18) COMP-5.
       01  WS-END              PIC S9(18) COMP-5.
       01  WS-NOW              PIC S9(18) COMP-5.
       01  WS-X                PIC S9(18) COMP-5.
       01  WS-P                PIC S9(18) COMP-5.
       01  WS-Q                PIC S9(18) COMP-5.
       01  WS-R                PIC S9(18) COMP-5.
       01  WS-READS            PIC 9(18) COMP-5 VALUE 0.
       01  WS-REWRITES         PIC 9(18) COMP-5 VALUE 0.
       01  WS-ERRORS           PIC 9(18) COMP-5 VALUE 0.
       01  WS-OPS              PIC 9(18) COMP-5.
       01  WS-TOOK             PIC 9(5)V9(3).
       01  WS-NUM-OUT          PIC Z(17)9.
       01  WS-NUM-OUT2         PIC Z(17)9.
       01  WS-NUM-OUT3         PIC Z(17)9.
       01  WS-NUM-OUT4         PIC Z(17)9.
       01  WS-TOOK-OUT         PIC Z(4)9.999.
       01  WS-MARK             PIC X VALUE "a".
       01  KEY-TABLE.
           05  KT-ENTRY OCCURS 1 TO 2000000 DEPENDING ON WS-N.
               10  KT-KEY      PIC X(14).
               10  KT-ALT      PIC X(8).
       PROCEDURE DIVISION.
       MAIN.
           ACCEPT WS-ARGS FROM COMMAND-LINE
           UNSTRING WS-ARGS DELIMITED BY ALL SPACE
               INTO WS-MODE WS-A1 WS-A2 WS-A3 WS-A4 WS-A5 WS-A6
                    WS-DATAPATH
           IF WS-MODE = "load"
               MOVE FUNCTION NUMVAL(WS-A1) TO WS-N
               MOVE WS-A2 TO WS-KEYPATH
               MOVE WS-A3 TO WS-DATAPATH
           ELSE
               MOVE FUNCTION NUMVAL(WS-A1) TO WS-WORKER
               MOVE FUNCTION NUMVAL(WS-A2) TO WS-WORKERS
               MOVE FUNCTION NUMVAL(WS-A3) TO WS-START
               MOVE FUNCTION NUMVAL(WS-A4) TO WS-SECS
               MOVE FUNCTION NUMVAL(WS-A5) TO WS-N
               MOVE WS-A6 TO WS-KEYPATH
           END-IF
           OPEN INPUT KEY-FILE
           PERFORM VARYING WS-I FROM 1 BY 1 UNTIL WS-I > WS-N
               READ KEY-FILE
               MOVE KL-KEY TO KT-KEY(WS-I)
               MOVE KL-ALT TO KT-ALT(WS-I)
           END-PERFORM
           CLOSE KEY-FILE
           IF WS-MODE = "load"
               PERFORM LOAD-FILE
           ELSE
               PERFORM WORK
           END-IF
           GOBACK.

       LOAD-FILE.
           OPEN OUTPUT CLM-FILE
           IF WS-FS(1:1) NOT = "0"
               DISPLAY "open output: " WS-FS
               MOVE 1 TO RETURN-CODE
               GOBACK
           END-IF
           MOVE ALL "x" TO CLM-REC
           PERFORM VARYING WS-I FROM 1 BY 1 UNTIL WS-I > WS-N
               MOVE KT-KEY(WS-I) TO CLM-KEY
               MOVE KT-ALT(WS-I) TO CLM-ALT
               WRITE CLM-REC
               IF WS-FS(1:1) NOT = "0" ADD 1 TO WS-ERRORS END-IF
           END-PERFORM
           CLOSE CLM-FILE
           MOVE WS-N TO WS-NUM-OUT
           MOVE WS-ERRORS TO WS-NUM-OUT2
           DISPLAY "load " FUNCTION TRIM(WS-NUM-OUT) " errors "
               FUNCTION TRIM(WS-NUM-OUT2)
           IF WS-ERRORS NOT = 0 MOVE 1 TO RETURN-CODE END-IF.

       WORK.
           OPEN I-O CLM-FILE
           IF WS-FS(1:1) NOT = "0"
               DISPLAY "open i-o: " WS-FS
               MOVE 1 TO RETURN-CODE
               GOBACK
           END-IF
           COMPUTE WS-OWN = (WS-N - WS-WORKER + WS-WORKERS - 1)
               / WS-WORKERS
           COMPUTE WS-X = 1 + WS-WORKER * 7919
           COMPUTE WS-END = WS-START + WS-SECS * 1000000
           CALL "KVWAIT" USING WS-START
           CALL "KVWALL" USING WS-NOW
           PERFORM UNTIL WS-NOW >= WS-END
               PERFORM 16 TIMES
                   PERFORM ONE-OP
               END-PERFORM
               CALL "KVWALL" USING WS-NOW
           END-PERFORM
           CLOSE CLM-FILE
           COMPUTE WS-OPS = WS-READS + WS-REWRITES
           COMPUTE WS-TOOK = (WS-NOW - WS-START) / 1000000
           MOVE WS-OPS TO WS-NUM-OUT
           MOVE WS-READS TO WS-NUM-OUT2
           MOVE WS-REWRITES TO WS-NUM-OUT3
           MOVE WS-ERRORS TO WS-NUM-OUT4
           MOVE WS-TOOK TO WS-TOOK-OUT
           DISPLAY "ops " FUNCTION TRIM(WS-NUM-OUT)
               " reads " FUNCTION TRIM(WS-NUM-OUT2)
               " rewrites " FUNCTION TRIM(WS-NUM-OUT3)
               " errors " FUNCTION TRIM(WS-NUM-OUT4)
               " seconds " FUNCTION TRIM(WS-TOOK-OUT).

       ONE-OP.
           PERFORM DRAW
           MOVE 1 TO WS-R
           IF WS-MODE = "mix"
               DIVIDE WS-X BY 10 GIVING WS-Q REMAINDER WS-R
           END-IF
           IF WS-MODE = "rewrite" OR (WS-MODE = "mix" AND WS-R = 0)
               PERFORM LOCKED-REWRITE
           ELSE
               PERFORM DRAW
               DIVIDE WS-X BY WS-N GIVING WS-Q REMAINDER WS-I
               ADD 1 TO WS-I
               MOVE KT-KEY(WS-I) TO CLM-KEY
      *>       A record another process holds locked is read again.
               PERFORM WITH TEST AFTER UNTIL WS-FS NOT = "51"
                   READ CLM-FILE KEY IS CLM-KEY
               END-PERFORM
               IF WS-FS(1:1) NOT = "0" ADD 1 TO WS-ERRORS END-IF
               ADD 1 TO WS-READS
           END-IF.

       LOCKED-REWRITE.
           COMPUTE WS-I = WS-WORKER + 1 + WS-NEXT-OWN * WS-WORKERS
           ADD 1 TO WS-NEXT-OWN
           IF WS-NEXT-OWN >= WS-OWN MOVE 0 TO WS-NEXT-OWN END-IF
           MOVE KT-KEY(WS-I) TO CLM-KEY
           PERFORM WITH TEST AFTER UNTIL WS-FS NOT = "51"
               READ CLM-FILE WITH LOCK KEY IS CLM-KEY
           END-PERFORM
           IF WS-FS(1:1) NOT = "0"
               ADD 1 TO WS-ERRORS
           ELSE
               MOVE WS-MARK TO CLM-DATA(1:1)
               REWRITE CLM-REC
               IF WS-FS(1:1) NOT = "0" ADD 1 TO WS-ERRORS END-IF
           END-IF
           UNLOCK CLM-FILE
           ADD 1 TO WS-REWRITES.

       DRAW.
           COMPUTE WS-P = WS-X * 16807
           DIVIDE WS-P BY 2147483647 GIVING WS-Q REMAINDER WS-X.
