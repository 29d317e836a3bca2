/* A Windows program reaching the PostgreSQL server that the test run
 * started on this machine (tests/windows/pg_server.sh), through the client
 * library inside a DLL that it loads with LoadLibrary:
 *
 *   pq_client DLL DIR
 *
 * DIR holds the server's port ("port"), the certificate that signed the
 * server's ("root.crt") and one that did not ("other.crt"). Each case is a
 * connection string and what must come of it; prints one line per failed
 * case and a summary line, and exits with the number of failures. */
#define WIN32_LEAN_AND_MEAN
#include <stdio.h>
#include <string.h>
#include <windows.h>

typedef int (*probe_fn)(const char *conninfo, char *out, int out_length);

int main(int argc, char **argv) {
  char port[16] = "", path[MAX_PATH], conninfo[1024], out[1024];
  const char *dir;
  HMODULE m;
  probe_fn probe;
  FILE *f;
  int i, passed = 0, failed = 0;
  /* The port, then the directory. A backslash is written twice in the
   * keyword=value form, once in the URI form. */
  static const struct {
    const char *conninfo;
    const char *want; /* in the probe's answer */
  } cases[] = {
      {"host=127.0.0.1 port=%s dbname=postgres user=kalvoio "
       "password=kalvoio-test sslmode=disable",
       "ok tls=0"},
      {"host=127.0.0.1 port=%s dbname=postgres user=kalvoio "
       "password=kalvoio-test sslmode=require",
       "ok tls=1"},
      {"host=127.0.0.1 port=%s dbname=postgres user=kalvoio "
       "password=kalvoio-test sslmode=verify-full sslrootcert=%s\\\\root.crt",
       "ok tls=1"},
      /* The form a storage setting takes. */
      {"postgresql://kalvoio:kalvoio-test@127.0.0.1:%s/postgres"
       "?sslmode=verify-full&sslrootcert=%s\\root.crt",
       "ok tls=1"},
      /* A server whose certificate the root does not sign is refused. */
      {"host=127.0.0.1 port=%s dbname=postgres user=kalvoio "
       "password=kalvoio-test sslmode=verify-full sslrootcert=%s\\\\other.crt",
       "certificate verify failed"},
      {"host=127.0.0.1 port=%s dbname=postgres user=kalvoio "
       "password=wrong sslmode=require",
       "password authentication failed"},
  };

  setvbuf(stdout, NULL, _IONBF, 0);
  if (argc != 3) {
    fprintf(stderr, "usage: pq_client DLL DIR\n");
    return 100;
  }
  dir = argv[2];
  snprintf(path, sizeof path, "%s\\port", dir);
  f = fopen(path, "r");
  if (f == NULL || fscanf(f, "%15s", port) != 1) {
    printf("FAIL: no server port in %s\n", path);
    return 100;
  }
  fclose(f);
  m = LoadLibraryA(argv[1]);
  if (m == NULL) {
    printf("FAIL: LoadLibrary(%s): error %lu\n", argv[1], GetLastError());
    return 100;
  }
  probe = (probe_fn)(void *)GetProcAddress(m, "pq_probe");
  if (probe == NULL) {
    printf("FAIL: pq_probe is not exported\n");
    return 100;
  }
  for (i = 0; i < (int)(sizeof cases / sizeof cases[0]); i++) {
    int rc;
    snprintf(conninfo, sizeof conninfo, cases[i].conninfo, port, dir);
    out[0] = 0;
    rc = probe(conninfo, out, sizeof out);
    if (strstr(out, cases[i].want) != NULL &&
        (rc == 0) == (strncmp(cases[i].want, "ok", 2) == 0)) {
      passed++;
    } else {
      failed++;
      printf("FAIL: %s\n  got %d \"%s\", expected \"...%s...\"\n", conninfo, rc,
             out, cases[i].want);
    }
  }
  FreeLibrary(m);
  printf("%d passed, %d failed\n", passed, failed);
  return failed;
}
