/* kalvoio: the record-access library of the practice management
 * application.
 *
 * Every I/O entry takes the caller's control block IO-CONTROL (at least 616
 * characters) and the record area IO-RECORD of its file, both by reference,
 * and reports the outcome in IO-CONTROL: IO-RETURN-CODE (positions 47-49),
 * IO-FILE-STATUS (53-54) and IO-STATUS-EXT (55-57). The value an entry
 * returns is always 0 and carries no outcome. Entries are not re-entrant:
 * use the library from one thread at a time. */
#ifndef KALVOIO_H_
#define KALVOIO_H_

#if defined(_WIN32) && !defined(_WIN64)
#define KALVOIO_CALL __stdcall
#else
#define KALVOIO_CALL
#endif

#if defined(_WIN32)
#ifdef KALVOIO_BUILDING
#define KALVOIO_API __declspec(dllexport)
#else
#define KALVOIO_API __declspec(dllimport)
#endif
#else
#define KALVOIO_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The type of every I/O entry, for callers that keep entries in tables or
 * find them by name (GetProcAddress, dlsym). */
typedef int(KALVOIO_CALL *kalvoio_entry_fn)(char *io_control, char *io_record);

KALVOIO_API int KALVOIO_CALL ACCTIO(char *io_control, char *io_record);
KALVOIO_API int KALVOIO_CALL ANOTIO(char *io_control, char *io_record);
KALVOIO_API int KALVOIO_CALL APPTPIO(char *io_control, char *io_record);
KALVOIO_API int KALVOIO_CALL APPTSIO(char *io_control, char *io_record);
KALVOIO_API int KALVOIO_CALL APPATIO(char *io_control, char *io_record);
KALVOIO_API int KALVOIO_CALL APSUMIO(char *io_control, char *io_record);
KALVOIO_API int KALVOIO_CALL ATYPIO(char *io_control, char *io_record);
KALVOIO_API int KALVOIO_CALL CLAIMIO(char *io_control, char *io_record);
KALVOIO_API int KALVOIO_CALL CLMHIO(char *io_control, char *io_record);
KALVOIO_API int KALVOIO_CALL CLMSIO(char *io_control, char *io_record);
KALVOIO_API int KALVOIO_CALL CODEIO(char *io_control, char *io_record);
KALVOIO_API int KALVOIO_CALL CREDIO(char *io_control, char *io_record);
KALVOIO_API int KALVOIO_CALL CRSPIO(char *io_control, char *io_record);
KALVOIO_API int KALVOIO_CALL CUSTIO(char *io_control, char *io_record);
KALVOIO_API int KALVOIO_CALL DAYSIO(char *io_control, char *io_record);
KALVOIO_API int KALVOIO_CALL DEBITIO(char *io_control, char *io_record);
KALVOIO_API int KALVOIO_CALL DXIO(char *io_control, char *io_record);
KALVOIO_API int KALVOIO_CALL ERRIO(char *io_control, char *io_record);
KALVOIO_API int KALVOIO_CALL EMCHIO(char *io_control, char *io_record);
KALVOIO_API int KALVOIO_CALL INSCIO(char *io_control, char *io_record);
KALVOIO_API int KALVOIO_CALL INSEXTIO(char *io_control, char *io_record);
KALVOIO_API int KALVOIO_CALL NAMEIO(char *io_control, char *io_record);
KALVOIO_API int KALVOIO_CALL PATIIO(char *io_control, char *io_record);
KALVOIO_API int KALVOIO_CALL PATIO(char *io_control, char *io_record);
KALVOIO_API int KALVOIO_CALL PLACEIO(char *io_control, char *io_record);
KALVOIO_API int KALVOIO_CALL PROCIO(char *io_control, char *io_record);
KALVOIO_API int KALVOIO_CALL PROVIO(char *io_control, char *io_record);
KALVOIO_API int KALVOIO_CALL REFDRIO(char *io_control, char *io_record);
KALVOIO_API int KALVOIO_CALL STMTHIO(char *io_control, char *io_record);

/* Cancels one entry by its name: closes every file of the entry that is
 * still open, and lets its next call start from the entry's initial
 * state. Touches no caller storage (IO-OPEN-STATE letters stay as they
 * are). Returns 0, or -1 when no entry of that name is built in. */
KALVOIO_API int KALVOIO_CALL kalvoio_cancel(const char *entry);
/* Cancels every entry; what the end of the run (process exit, unloading
 * the library) does too. */
KALVOIO_API void KALVOIO_CALL kalvoio_cancel_all(void);
/* Makes `storage` (in the form of KALVOIO_STORAGE: lmdb, or a PostgreSQL
 * connection URI) the storage of the library's files for the rest of the
 * run, in place of what KALVOIO_STORAGE says: for a program that names it
 * itself (kalvoio call --storage). Returns 0, or -1 with nothing changed
 * when it names no storage of this build. */
KALVOIO_API int KALVOIO_CALL kalvoio_use_storage(const char *storage);

#ifdef __cplusplus
}
#endif

#endif /* KALVOIO_H_ */
