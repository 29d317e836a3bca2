/* posix_spawn for the Windows cross build of the tests (posix_compat.h):
 * CreateProcess with the standard handles that the file actions give. */
#ifndef KALVOIO_TESTS_SPAWN_H_
#define KALVOIO_TESTS_SPAWN_H_

#include "posix_compat.h"

/* Records descriptor actions in a fixed array and replays them when a child is created.
   posix_spawn starts from the caller's own three standard handles, lets the recorded dup2 actions
   replace them, joins argv into one command line through kalvoio_quote_arg and packs envp into one
   block for CreateProcessA. A list has to be initialised before an action is added to it. The pid
   handed back is the process handle itself, which stays open until waitpid in sys/wait.h closes
   it. */
#define KALVOIO_SPAWN_ACTIONS 16

typedef struct {
  int count;
  struct {
    int dup2; /* 1: dup2(fd, newfd); 0: close(fd) */
    int fd, newfd;
  } action[KALVOIO_SPAWN_ACTIONS];
} posix_spawn_file_actions_t;
typedef struct {
  int unused;
} posix_spawnattr_t;

static inline int posix_spawn_file_actions_init(
    posix_spawn_file_actions_t *fa) {
  fa->count = 0;
  return 0;
}
static inline int posix_spawn_file_actions_destroy(
    posix_spawn_file_actions_t *fa) {
  fa->count = 0;
  return 0;
}
static inline int posix_spawn_file_actions_adddup2(
    posix_spawn_file_actions_t *fa, int fd, int newfd) {
  /* A full list refuses the seventeenth action and stays as it was. */
  if (fa->count == KALVOIO_SPAWN_ACTIONS) return ENOMEM;
  fa->action[fa->count].dup2 = 1;
  fa->action[fa->count].fd = fd;
  fa->action[fa->count].newfd = newfd;
  fa->count++;
  return 0;
}
static inline int posix_spawn_file_actions_addclose(
    posix_spawn_file_actions_t *fa, int fd) {
  /* Nothing is inherited but the standard handles: nothing to close. */
  (void)fa;
  (void)fd;
  return 0;
}

/* Appends `arg` to `cmd` quoted as the C run-time's argument parser reads
 * it back. */
static inline int kalvoio_quote_arg(char *cmd, size_t size, size_t *len,
                                    const char *arg) {
  /* Counting goes on in a local copy, so *len keeps its old value when the text does not fit. */
  size_t n = *len;
  int quote = arg[0] == 0 || strpbrk(arg, " \t\"") != NULL;
  const char *p;
/* Leaves the enclosing function with -1 when cmd is full. The margin of two keeps a byte for the
   final NUL: with size 8 the last character goes to index 5 and the NUL to 6. */
#define KALVOIO_PUT(c)            \
  do {                            \
    if (n + 2 >= size) return -1; \
    cmd[n++] = (c);               \
  } while (0)
  if (n > 0) KALVOIO_PUT(' ');
  if (quote) KALVOIO_PUT('"');
  for (p = arg; *p; p++) {
    size_t backslashes = 0;
    /* A run of backslashes is counted first, since how many to write depends on what follows it. */
    while (*p == '\\') {
      backslashes++;
      p++;
    }
    if (*p == 0) {
      /* Before the closing quote, backslashes are doubled. */
      size_t k;
      for (k = 0; k < (quote ? 2 * backslashes : backslashes); k++)
        KALVOIO_PUT('\\');
      break;
    }
    if (*p == '"') {
      size_t k;
      /* Two for each backslash and one for the quote itself: \" in the argument becomes \\\" here. */
      for (k = 0; k < 2 * backslashes + 1; k++) KALVOIO_PUT('\\');
    } else {
      size_t k;
      for (k = 0; k < backslashes; k++) KALVOIO_PUT('\\');
    }
    KALVOIO_PUT(*p);
  }
  if (quote) KALVOIO_PUT('"');
#undef KALVOIO_PUT
  cmd[n] = 0;
  *len = n;
  return 0;
}

static inline int posix_spawn(pid_t *pid, const char *path,
                              const posix_spawn_file_actions_t *fa,
                              const posix_spawnattr_t *attr, char *const argv[],
                              char *const envp[]) {
  static char cmd[32768];
  static char env[65536];
  HANDLE std[3], inherit[3] = {NULL, NULL, NULL};
  STARTUPINFOA si;
  PROCESS_INFORMATION pi;
  size_t len = 0, used = 0;
  int i, ok;
  (void)attr;
  std[0] = GetStdHandle(STD_INPUT_HANDLE);
  std[1] = GetStdHandle(STD_OUTPUT_HANDLE);
  std[2] = GetStdHandle(STD_ERROR_HANDLE);
  for (i = 0; fa && i < fa->count; i++) {
    if (fa->action[i].dup2 && fa->action[i].newfd >= 0 &&
        fa->action[i].newfd <= 2)
      std[fa->action[i].newfd] = (HANDLE)_get_osfhandle(fa->action[i].fd);
  }
  cmd[0] = 0;
  for (i = 0; argv[i]; i++)
    if (kalvoio_quote_arg(cmd, sizeof cmd, &len, argv[i]) != 0) return E2BIG;
  if (envp) {
    for (i = 0; envp[i]; i++) {
      size_t n = strlen(envp[i]) + 1;
      if (used + n + 1 > sizeof env) return E2BIG;
      memcpy(env + used, envp[i], n);
      used += n;
    }
    env[used++] = 0;
    /* An empty environment still needs two NULs to end the block. */
    if (used == 1) env[used++] = 0;
  }
  for (i = 0; i < 3; i++) {
    if (std[i] != NULL && std[i] != INVALID_HANDLE_VALUE)
      DuplicateHandle(GetCurrentProcess(), std[i], GetCurrentProcess(),
                      &inherit[i], 0, TRUE, DUPLICATE_SAME_ACCESS);
  }
  memset(&si, 0, sizeof si);
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = inherit[0];
  si.hStdOutput = inherit[1];
  si.hStdError = inherit[2];
  ok = CreateProcessA(path, cmd, NULL, NULL, TRUE, 0, envp ? env : NULL, NULL,
                      &si, &pi);
  /* The child holds its own copies now; left open here, the write end of a pipe would keep its
     reader from seeing the end. */
  for (i = 0; i < 3; i++)
    if (inherit[i]) CloseHandle(inherit[i]);
  if (!ok) return GetLastError() == ERROR_FILE_NOT_FOUND ? ENOENT : EACCES;
  CloseHandle(pi.hThread);
  *pid = (pid_t)(intptr_t)pi.hProcess;
  return 0;
}

static inline int posix_spawnp(pid_t *pid, const char *file,
                               const posix_spawn_file_actions_t *fa,
                               const posix_spawnattr_t *attr,
                               char *const argv[], char *const envp[]) {
  return posix_spawn(pid, file, fa, attr, argv, envp);
}

#endif /* KALVOIO_TESTS_SPAWN_H_ */
