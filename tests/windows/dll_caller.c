/* A Windows application's view of kalvoio.dll: it loads the DLL with
 * LoadLibrary, finds the entries with GetProcAddress by their plain names
 * and calls them as int __stdcall NAME(char *io_control, char *io_record).
 *
 *   dll_caller session DLL         a scripted session, interleaved over the
 *                                  entries of the script that the DLL has
 *   dll_caller lock DLL HELPER     a record locked by another process
 *   dll_caller unload DLL          unloading the DLL closes its files
 *   dll_caller ini DLL             the settings file beside the DLL, and
 *                                  the environment before it
 *
 * Every call is made with the exact instruction sequence of a stdcall
 * caller, and checks that the entry removed its 8 bytes of parameters and
 * returned 0. Prints one line per failed check and a summary line; the exit
 * code is the number of failed checks. */
#define WIN32_LEAN_AND_MEAN
#include <io.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

static int passed, failed;

static void check(int ok, const char *fmt, ...) {
  va_list ap;
  if (ok) {
    passed++;
    return;
  }
  failed++;
  printf("FAIL: ");
  va_start(ap, fmt);
  vprintf(fmt, ap);
  va_end(ap);
  printf("\n");
  fflush(stdout);
}

/* ------------------------------------------------------------ calling */

/* Pushes the two addresses right to left and calls `fn`; *popped receives
 * how many bytes of parameters the callee removed (8 for stdcall). */
static int call_raw(void *fn, char *control, char *record, int *popped) {
  int rv;
  unsigned long start, end;
  __asm__ volatile(
      "movl %%esp, %1\n\t"
      "pushl %5\n\t"
      "pushl %4\n\t"
      "call *%3\n\t"
      "movl %%esp, %2\n\t"
      "movl %1, %%esp\n\t"
      : "=a"(rv), "=&S"(start), "=&D"(end)
      : "r"(fn), "r"(control), "r"(record)
      : "ecx", "edx", "memory", "cc");
  *popped = (int)(end - (start - 8));
  return rv;
}

typedef int(__stdcall *entry_fn)(char *io_control, char *io_record);
typedef int(__stdcall *cancel_fn)(const char *entry);

/* The control block: 616 characters and a guard area after it. */
#define CONTROL_LENGTH 616
#define GUARD 64
static char block[CONTROL_LENGTH + GUARD];

static void put(int pos, const char *s) {
  memcpy(block + pos - 1, s, strlen(s));
}
static int is(int pos, const char *s) {
  return memcmp(block + pos - 1, s, strlen(s)) == 0;
}
static void show(int pos, int len, char *out) {
  memcpy(out, block + pos - 1, len);
  out[len] = 0;
}

static void block_init(const char *dir) {
  int i;
  for (i = 0; i < CONTROL_LENGTH; i++) block[i] = (char)('!' + i % 90);
  memset(block + CONTROL_LENGTH, 'G', GUARD);
  put(47, "000");
  memset(block + 320, ' ', 36); /* IO-DATA-DIR */
  memcpy(block + 320, dir, strlen(dir));
  memset(block + 536, ' ', 80); /* IO-OPEN-TABLE */
}

struct entry {
  const char *name;
  int state; /* IO-OPEN-STATE position */
  const char *file;
  int record_length;
  int key_length;
  void *fn;
};

/* Entries whose every step in the script is the module template's (their
 * rewrite plain, locked or after an unlocked read; their close the
 * template's). */
static struct entry script_entries[] = {
    {"INSCIO", 547, "INSCOMP.DAT", 224, 4, 0},
    {"PLACEIO", 550, "PLACE.DAT", 120, 4, 0},
    {"PROVIO", 552, "PROVIDER.DAT", 400, 2, 0},
    {"REFDRIO", 553, "REFERDR.DAT", 182, 4, 0},
    {"PATIIO", 566, "PATINS.DAT", 160, 12, 0},
    {"CRSPIO", 583, "CRSPLIT.DAT", 28, 20, 0},
};
#define N_SCRIPT (sizeof script_entries / sizeof script_entries[0])

static char record[512 + GUARD];

/* Calls entry `e` with function code `fn`; returns IO-RETURN-CODE in rc
 * and checks the convention, the result value, the guard bytes and that
 * no other entry's open state moved. */
static void call(struct entry *e, struct entry *all, int n, const char *code,
                 char rc[4]) {
  char before[80];
  int popped = 0, rv, i;
  memcpy(before, block + 536, 80);
  put(71, code);
  rv = call_raw(e->fn, block, record, &popped);
  show(47, 3, rc);
  check(rv == 0, "%s %s: result %d, not 0", e->name, code, rv);
  check(popped == 8, "%s %s: the callee removed %d bytes, not 8", e->name, code,
        popped);
  for (i = 0; i < GUARD; i++)
    if (block[CONTROL_LENGTH + i] != 'G' || record[512 + i] != 'g') break;
  check(i == GUARD, "%s %s: wrote past its areas", e->name, code);
  for (i = 0; i < n; i++) {
    int p = all[i].state - 537;
    if (&all[i] == e) continue;
    check(block[536 + p] == before[p], "%s %s: changed the state of %s",
          e->name, code, all[i].name);
  }
}

static void key_of(const struct entry *e, int n, char *out) {
  char digits[32];
  sprintf(digits, "%0*d", e->key_length, n);
  memcpy(out, digits, e->key_length);
}

/* The record of entry e with key n and a body of `fill`. */
static void make_record(const struct entry *e, int n, char fill) {
  memset(record, ' ', 512);
  memset(record + e->key_length, fill, e->record_length - e->key_length);
  key_of(e, n, record);
}

static int same_record(const struct entry *e, int n, char fill) {
  int i;
  char key[32];
  key_of(e, n, key);
  if (memcmp(record, key, e->key_length) != 0) return 0;
  for (i = e->key_length; i < e->record_length; i++)
    if (record[i] != fill) return 0;
  return 1;
}

static void expect(struct entry *e, struct entry *all, int n, const char *code,
                   const char *want_rc, const char *want_status) {
  char rc[4], st[6];
  call(e, all, n, code, rc);
  show(53, 5, st);
  check(strcmp(rc, want_rc) == 0, "%s %s: return code %s, expected %s (%s)",
        e->name, code, rc, want_rc, st);
  if (want_status)
    check(is(53, want_status), "%s %s: status %s, expected %s", e->name, code,
          st, want_status);
  put(47, "000");
}

static char state_of(const struct entry *e) { return block[e->state - 1]; }

static HMODULE load(const char *dll) {
  HMODULE m = LoadLibraryA(dll);
  if (m == NULL) {
    printf("FAIL: LoadLibrary(%s): error %lu\n", dll, GetLastError());
    exit(100);
  }
  return m;
}

static void remove_tree(const char *dir) {
  char pattern[MAX_PATH], path[MAX_PATH];
  WIN32_FIND_DATAA fd;
  HANDLE f;
  snprintf(pattern, sizeof pattern, "%s*", dir);
  f = FindFirstFileA(pattern, &fd);
  if (f != INVALID_HANDLE_VALUE) {
    do {
      if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
      snprintf(path, sizeof path, "%s%s", dir, fd.cFileName);
      DeleteFileA(path);
    } while (FindNextFileA(f, &fd));
    FindClose(f);
  }
  RemoveDirectoryA(dir);
}

/* A data directory of the mode's own, as IO-DATA-DIR wants it: relative
 * to the working directory, with a backslash at the end. */
static void fresh_dir(const char *dir) {
  remove_tree(dir);
  CreateDirectoryA(dir, NULL);
}

/* ------------------------------------------------------------ session */

static int session(const char *dll) {
  const char *dir = "dll-session\\";
  struct entry built[N_SCRIPT];
  HMODULE m;
  int n = 0, i, k;
  char path[64], shown[25];
  cancel_fn cancel;

  fresh_dir(dir);
  m = load(dll);
  for (i = 0; i < (int)N_SCRIPT; i++) {
    script_entries[i].fn = (void *)GetProcAddress(m, script_entries[i].name);
    check(script_entries[i].fn != NULL, "%s is not exported",
          script_entries[i].name);
    if (script_entries[i].fn == NULL) return 1;
    built[n++] = script_entries[i];
  }
  cancel = (cancel_fn)GetProcAddress(m, "kalvoio_cancel");
  check(cancel != NULL && GetProcAddress(m, "kalvoio_cancel_all") != NULL,
        "kalvoio_cancel and kalvoio_cancel_all are exported");

  block_init(dir);
  memset(record + 512, 'g', GUARD);
  for (i = 0; i < n; i++) block[built[i].state - 1] = 'C';

  /* Create every file, then write to them in turn. */
  for (i = 0; i < n; i++) {
    struct entry *e = &built[i];
    expect(e, built, n, "15", "000", "00");
    check(state_of(e) == 'C', "%s 15: state %c", e->name, state_of(e));
    snprintf(path, sizeof path, "%s%s", dir, e->file);
    memset(shown, ' ', 24);
    memcpy(shown, path, strlen(path) < 24 ? strlen(path) : 24);
    check(memcmp(block + 72, shown, 24) == 0, "%s: IO-FILE-PATH", e->name);
  }
  for (k = 0; k < 3; k++) {
    static const int order[3] = {1, 3, 2};
    for (i = 0; i < n; i++) {
      make_record(&built[i], order[k], (char)('a' + i));
      expect(&built[i], built, n, "40", "000", "00");
      check(state_of(&built[i]) == 'D', "%s 40: state %c", built[i].name,
            state_of(&built[i]));
    }
  }
  for (i = 0; i < n; i++) {
    struct entry *e = &built[i];
    make_record(e, 1, 'x');
    expect(e, built, n, "40", "004", "22"); /* duplicate key */
    memset(record, ' ', 512);
    key_of(e, 2, record);
    expect(e, built, n, "30", "000", "00");
    check(same_record(e, 2, (char)('a' + i)), "%s 30: record read back",
          e->name);
    key_of(e, 9, record);
    expect(e, built, n, "30", "004", "23");
  }
  /* Browse each file in key order, the entries taking turns. */
  for (i = 0; i < n; i++) {
    memset(record, ' ', 512);
    key_of(&built[i], 0, record);
    expect(&built[i], built, n, "20", "000", "00");
  }
  for (k = 1; k <= 3; k++) {
    for (i = 0; i < n; i++) {
      expect(&built[i], built, n, "31", "000", NULL);
      check(same_record(&built[i], k, (char)('a' + i)),
            "%s 31: record %d in key order", built[i].name, k);
    }
  }
  for (i = 0; i < n; i++) expect(&built[i], built, n, "31", "008", "10");
  for (i = 0; i < n; i++) {
    struct entry *e = &built[i];
    make_record(e, 2, 'R');
    expect(e, built, n, "50", "000", "00");
    memset(record, ' ', 512);
    key_of(e, 2, record);
    expect(e, built, n, "30", "000", "00");
    check(same_record(e, 2, 'R'), "%s 50: rewritten record", e->name);
    key_of(e, 1, record);
    expect(e, built, n, "60", "000", "00");
    expect(e, built, n, "30", "004", "23");
    expect(e, built, n, "12", "001", NULL);
    /* A call that begins without "000" is refused. */
    put(47, "008");
    put(53, "xx");
    {
      char rc[4];
      call(e, built, n, "30", rc);
      check(strcmp(rc, "900") == 0 && is(53, "00"), "%s: refused with 900",
            e->name);
      put(47, "000");
    }
    expect(e, built, n, "90", "000", "00");
    check(state_of(e) == 'C', "%s 90: state %c", e->name, state_of(e));
    expect(e, built, n, "90", "015", NULL);
    expect(e, built, n, "10", "000", "00");
    check(state_of(e) == 'I', "%s 10: state %c", e->name, state_of(e));
    expect(e, built, n, "10", "014", NULL);
  }
  /* Cancelled while open: the next call starts afresh, and the caller's
   * letter ("I") decides what the next open does. */
  if (cancel) {
    struct entry *e = &built[0];
    int popped = 0;
    char *name = (char *)e->name;
    check(call_raw((void *)cancel, name, NULL, &popped) == 0 && popped == 4,
          "kalvoio_cancel(%s): 0, callee removing 4 bytes", e->name);
    check(cancel("NOSUCHIO") == -1, "kalvoio_cancel of an unknown name: -1");
    check(state_of(e) == 'I', "cancel leaves IO-OPEN-STATE alone");
    block[e->state - 1] = 'C';
    memset(record, ' ', 512);
    key_of(e, 3, record);
    expect(e, built, n, "30", "000", "00");
    check(same_record(e, 3, 'a'), "%s 30 after cancel", e->name);
  }
  for (i = 0; i < n; i++) expect(&built[i], built, n, "90", "000", NULL);
  printf("session: %d passed, %d failed\n", passed, failed);
  return failed;
}

/* --------------------------------------------------------------- lock */

static int lock_test(const char *dll, const char *helper) {
  const char *dir = "dll-lock\\";
  struct entry e = script_entries[0]; /* INSCIO */
  char cmd[1024], line[128];
  SECURITY_ATTRIBUTES sa = {sizeof sa, NULL, TRUE};
  STARTUPINFOA si;
  PROCESS_INFORMATION pi;
  HANDLE in_r, in_w, out_r, out_w;
  DWORD got = 0, code = 1;
  int len = 0;
  HMODULE m;

  fresh_dir(dir);
  m = load(dll);
  e.fn = (void *)GetProcAddress(m, e.name);
  check(e.fn != NULL, "INSCIO is exported");
  if (!e.fn) return failed;
  block_init(dir);
  memset(record + 512, 'g', GUARD);
  block[e.state - 1] = 'C';
  expect(&e, &e, 1, "15", "000", "00");
  make_record(&e, 1, 'a');
  expect(&e, &e, 1, "40", "000", "00");
  make_record(&e, 2, 'b');
  expect(&e, &e, 1, "40", "000", "00");

  /* The other process reads record 0001 with a lock and keeps it. */
  CreatePipe(&in_r, &in_w, &sa, 0);
  CreatePipe(&out_r, &out_w, &sa, 0);
  SetHandleInformation(in_w, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(out_r, HANDLE_FLAG_INHERIT, 0);
  memset(&si, 0, sizeof si);
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in_r;
  si.hStdOutput = out_w;
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  snprintf(cmd, sizeof cmd, "\"%s\" record %s%s 224 4 0001", helper, dir,
           e.file);
  if (!CreateProcessA(NULL, cmd, NULL, NULL, TRUE, 0, NULL, NULL, &si, &pi)) {
    check(0, "start the helper: error %lu", GetLastError());
    return failed;
  }
  CloseHandle(in_r);
  CloseHandle(out_w);
  while (len < (int)sizeof line - 1 &&
         ReadFile(out_r, line + len, 1, &got, NULL) && got == 1 &&
         line[len] != '\n')
    len++;
  line[len] = 0;
  if (len > 0 && line[len - 1] == '\r') line[len - 1] = 0;
  check(strcmp(line, "locked") == 0, "helper: \"%s\", expected \"locked\"",
        line);

  /* The locked record: "019" with 9/068; the other one reads. */
  memset(record, ' ', 512);
  key_of(&e, 1, record);
  expect(&e, &e, 1, "30", "019", "9/068");
  key_of(&e, 2, record);
  expect(&e, &e, 1, "30", "000", "00");
  make_record(&e, 1, 'z');
  expect(&e, &e, 1, "50", "019", "9/068");
  expect(&e, &e, 1, "60", "019", "9/068");

  /* The helper lets go and ends: the record is free. */
  CloseHandle(in_w);
  WaitForSingleObject(pi.hProcess, 30000);
  GetExitCodeProcess(pi.hProcess, &code);
  check(code == 0, "helper exit code %lu", code);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  CloseHandle(out_r);
  make_record(&e, 1, 'z');
  expect(&e, &e, 1, "50", "000", "00");
  memset(record, ' ', 512);
  key_of(&e, 1, record);
  expect(&e, &e, 1, "30", "000", "00");
  check(same_record(&e, 1, 'z'), "record rewritten after the lock went");
  expect(&e, &e, 1, "90", "000", "00");
  printf("lock: %d passed, %d failed\n", passed, failed);
  return failed;
}

/* ------------------------------------------------------------- unload */

static int unload_test(const char *dll) {
  const char *dir = "dll-unload\\";
  struct entry e = script_entries[0]; /* INSCIO */
  char copy[MAX_PATH];
  HMODULE m, other;
  struct entry f;

  fresh_dir(dir);
  /* A second copy of the DLL is a second library in the process, with
   * modules of its own, as another program's would be. */
  snprintf(copy, sizeof copy, "%skalvoio-copy.dll", dir);
  check(CopyFileA(dll, copy, FALSE) != 0, "copy the DLL");

  m = load(dll);
  e.fn = (void *)GetProcAddress(m, e.name);
  if (!e.fn) {
    check(0, "INSCIO is exported");
    return failed;
  }
  block_init(dir);
  memset(record + 512, 'g', GUARD);
  block[e.state - 1] = 'C';
  expect(&e, &e, 1, "15", "000", "00");
  make_record(&e, 1, 'a');
  expect(&e, &e, 1, "40", "000", "00"); /* open for input and output */

  /* While the first library has the file open, the copy cannot create
   * it afresh (that needs the file to itself). */
  other = load(copy);
  f = e;
  f.fn = (void *)GetProcAddress(other, e.name);
  block[e.state - 1] = 'C'; /* the copy's letter, in a block of its own */
  expect(&f, &f, 1, "15", "018", "9/065");
  FreeLibrary(other);

  /* Unloading the first library closes its file ... */
  FreeLibrary(m);
  check(GetModuleHandleA("kalvoio.dll") == NULL, "the DLL is unloaded");
  /* ... so now the copy gets it. */
  other = load(copy);
  f.fn = (void *)GetProcAddress(other, e.name);
  block[e.state - 1] = 'C';
  expect(&f, &f, 1, "15", "000", "00");
  FreeLibrary(other);
  printf("unload: %d passed, %d failed\n", passed, failed);
  return failed;
}

/* ---------------------------------------------------------------- ini */

/* The length of a file the DLL at `dll` creates: on Windows a new data
 * file is as long as its first map, which KALVOIO_MAP_SIZE sets. */
static long long created_length(const char *dll, const char *dir) {
  struct entry e = script_entries[0]; /* INSCIO */
  char path[MAX_PATH];
  WIN32_FILE_ATTRIBUTE_DATA a;
  HMODULE m = load(dll);
  long long n = -1;
  e.fn = (void *)GetProcAddress(m, e.name);
  check(e.fn != NULL, "INSCIO is exported");
  if (e.fn) {
    block_init(dir);
    memset(record + 512, 'g', GUARD);
    block[e.state - 1] = 'C';
    expect(&e, &e, 1, "15", "000", "00");
    make_record(&e, 1, 'a');
    expect(&e, &e, 1, "40", "000", "00");
    expect(&e, &e, 1, "90", "000", "00");
  }
  FreeLibrary(m);
  snprintf(path, sizeof path, "%s%s", dir, e.file);
  if (GetFileAttributesExA(path, GetFileExInfoStandard, &a))
    n = ((long long)a.nFileSizeHigh << 32) | a.nFileSizeLow;
  DeleteFileA(path);
  return n;
}

/* A create by the DLL at `dll` that must be refused: no storage named. */
static void create_refused(const char *dll, const char *dir) {
  struct entry e = script_entries[0]; /* INSCIO */
  char path[MAX_PATH];
  HMODULE m = load(dll);
  e.fn = (void *)GetProcAddress(m, e.name);
  check(e.fn != NULL, "INSCIO is exported");
  if (e.fn) {
    block_init(dir);
    memset(record + 512, 'g', GUARD);
    block[e.state - 1] = 'C';
    expect(&e, &e, 1, "15", "018", "9/078");
    check(state_of(&e) == 'C', "a refused open leaves the file closed");
  }
  FreeLibrary(m);
  snprintf(path, sizeof path, "%s%s", dir, e.file);
  check(GetFileAttributesA(path) == INVALID_FILE_ATTRIBUTES,
        "a refused create made %s", path);
}

static void write_text(const char *path, const char *text) {
  FILE *f = fopen(path, "wb");
  check(f != NULL, "write %s", path);
  if (f) {
    fputs(text, f);
    fclose(f);
  }
}

/* The DLL reads kalvoio.ini from its own directory, not the program's: a
 * copy of the DLL in a directory of its own, with the file beside it. */
static int ini_test(const char *dll) {
  const char *dir = "dll-ini\\";
  const char *lib = "dll-ini\\lib\\kalvoio.dll";
  const char *ini = "dll-ini\\lib\\kalvoio.ini";
  const long long mib = 1 << 20;
  long long n;
  char said[512];
  FILE *f;
  size_t got;
  int saved;

  remove_tree("dll-ini\\lib\\");
  fresh_dir(dir);
  CreateDirectoryA("dll-ini\\lib", NULL);
  check(CopyFileA(dll, lib, FALSE) != 0, "copy the DLL");
  _putenv("KALVOIO_MAP_SIZE=");

  n = created_length(lib, dir);
  check(n == mib, "no settings file: a new file of %lld bytes, not 1 MiB", n);

  write_text(ini,
             "; this workstation\r\n[kalvoio]\r\n"
             "KALVOIO_MAP_SIZE = 4194304\r\n");
  n = created_length(lib, dir);
  check(n == 4 * mib, "the file's map size: %lld bytes, not 4 MiB", n);

  /* Set as a program that calls Windows does: in the process's
   * environment, not the C run-time's copy of it. */
  SetEnvironmentVariableA("KALVOIO_MAP_SIZE", "2097152");
  n = created_length(lib, dir);
  check(n == 2 * mib, "the environment's map size: %lld bytes, not 2 MiB", n);
  SetEnvironmentVariableA("KALVOIO_MAP_SIZE", NULL);

  /* A file with a line not understood is not used at all. With the
   * storage named in the environment the files open, the file's other
   * lines unused; without, it names no storage, so nothing opens, and the
   * standard error says so without the password that another line holds. */
  write_text(ini,
             "KALVOIO_STORAGE=postgresql://clinic:s3cret@server/db\r\n"
             "KALVOIO_MAP_SIZE=4194304\r\nKALVOIO_LOCK_WAIT=10\r\n");
  SetEnvironmentVariableA("KALVOIO_STORAGE", "lmdb");
  n = created_length(lib, dir);
  check(n == mib, "beside a file not understood: %lld bytes, not 1 MiB", n);
  SetEnvironmentVariableA("KALVOIO_STORAGE", NULL);
  fflush(stderr);
  saved = _dup(2);
  check(freopen("dll-ini\\stderr.txt", "w", stderr) != NULL,
        "redirect the standard error");
  create_refused(lib, dir);
  fflush(stderr);
  _dup2(saved, 2);
  _close(saved);
  f = fopen("dll-ini\\stderr.txt", "rb");
  got = f ? fread(said, 1, sizeof said - 1, f) : 0;
  if (f) fclose(f);
  said[got] = 0;
  check(strstr(said, "kalvoio.ini: line 3 is not a setting") != NULL &&
            strstr(said, "no data file opens") != NULL,
        "the standard error names the file and line 3, and that nothing "
        "opens: \"%s\"",
        said);
  check(strstr(said, "s3cret") == NULL && strstr(said, "clinic") == NULL,
        "the standard error shows the storage setting: \"%s\"", said);
  printf("ini: %d passed, %d failed\n", passed, failed);
  return failed;
}

int main(int argc, char **argv) {
  setvbuf(stdout, NULL, _IONBF, 0);
  if (argc == 3 && strcmp(argv[1], "session") == 0) return session(argv[2]);
  if (argc == 4 && strcmp(argv[1], "lock") == 0)
    return lock_test(argv[2], argv[3]);
  if (argc == 3 && strcmp(argv[1], "unload") == 0) return unload_test(argv[2]);
  if (argc == 3 && strcmp(argv[1], "ini") == 0) return ini_test(argv[2]);
  fprintf(stderr,
          "usage: dll_caller session DLL | lock DLL HELPER | unload DLL | "
          "ini DLL\n");
  return 2;
}
