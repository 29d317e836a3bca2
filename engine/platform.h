// The operating-system calls of the engine: files, byte-range locks that
// belong to one open (not to the process), atomic replace and sync. One
// implementation per platform (platform_posix.cc, platform_win.cc).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kalvoio::engine::platform {

#ifdef _WIN32
using Handle = void*;  // HANDLE
inline const Handle kInvalidHandle = reinterpret_cast<void*>(-1);
#else
using Handle = int;
inline constexpr Handle kInvalidHandle = -1;
#endif

// A handle kept in a plain integer (in headers that do not include this).
#ifdef _WIN32
inline intptr_t to_word(Handle h) { return reinterpret_cast<intptr_t>(h); }
inline Handle from_word(intptr_t w) { return reinterpret_cast<Handle>(w); }
#else
inline intptr_t to_word(Handle h) { return h; }
inline Handle from_word(intptr_t w) { return static_cast<Handle>(w); }
#endif

enum class PathKind { kMissing, kFile, kDirectory, kOther, kNoAccess };

// What is at `path`; kNoAccess when the file exists but cannot be read.
PathKind probe(const char* path, uint64_t* size = nullptr);

// Opens an existing file for reading (and writing when `write`), or
// creates it when `create`. Returns kInvalidHandle and sets *err (errno-like:
// see the Err values) on failure.
// kIsLink: the name is a symbolic link where none may be (open_companion).
enum class Err {
  kNone,
  kNotFound,
  kNoAccess,
  kIsDirectory,
  kNoSpace,
  kIsLink,
  kNoResource,  // memory, address space
  kExists,      // a new name asked for is taken (create_new_in)
  kOther
};
// The kind of a system error code (errno on POSIX systems, the system's
// own error numbers on Windows), as the storage passes them on.
Err err_from_code(int code);
// An existing file is opened as its name leads (a data file may be a
// link); a missing one is made new (POSIX: O_EXCL|O_NOFOLLOW), never through
// a link that leads nowhere yet (kIsLink).
Handle open_file(const char* path, bool write, bool create, Err* err);
void close_file(Handle h);
// Reads up to `len` bytes at `offset`; returns the count read or -1.
int64_t read_at(Handle h, void* buf, size_t len, uint64_t offset);
// Writes all of `len` bytes at `offset`; false on failure (*err set).
bool write_at(Handle h, const void* buf, size_t len, uint64_t offset, Err* err);
bool file_size(Handle h, uint64_t* size);
bool sync_file(Handle h, Err* err = nullptr);
// Identity of an open file (device and inode or volume and file index).
bool file_identity(Handle h, uint64_t* dev, uint64_t* ino);

// Reserves the disk blocks of the first `length` bytes of the file,
// lengthening it to `length` when shorter, so that a shared map of them can
// never fault on a full disk. false with *err (kNoSpace, kOther) when the
// blocks cannot be had; true where the file system has no way to reserve
// (it then promises nothing more than before).
bool reserve(Handle h, uint64_t length, Err* err);
// Is the file system that holds `path` mounted read-only (nobody can write
// there)?
bool read_only_media(const char* path);

// Companion files beside a data file (its storage's lock file, the lock
// hint, a record-sequential file's lock file) are never reached through a
// link: one planted in their place would join the file's users to whatever
// the link names.
enum class CompanionKind {
  kMissing,
  kFile,
  kOther /* a link, or not a file */
};
CompanionKind probe_companion(const char* path);
// Opens a companion for reading and writing (creating it when `create`),
// never through a symbolic link: a link planted in its place fails with
// kIsLink (kIsDirectory for a directory, kIsLink for anything else that is
// not a file) instead of
// reaching a file elsewhere.
Handle open_companion(const char* path, bool create, Err* err);
// Can a companion be removed or replaced while processes have it open?
// (POSIX: yes, and the processes then go on with the old one; Windows
// refuses the removal.)
extern const bool kCompanionsReplaceableInUse;

// Replaces `to` by `from` in one step (rename over, write through), then
// makes the replacement durable. false (with *err) when either failed: after
// a failed sync the replacement may already show.
bool atomic_replace(const char* from, const char* to, Err* err = nullptr);
bool remove_file(const char* path);
// Can a file be removed while handles have it open? (POSIX: yes, its name
// goes at once and the handles go on with the file; Windows refuses the
// removal while any handle is open.)
#ifdef _WIN32
inline constexpr bool kOpenFilesRemovable = false;
#else
inline constexpr bool kOpenFilesRemovable = true;
#endif
// Does `path` still name the file that `h` has open? False when the name
// is gone or names another file now (removed, or replaced by a rename).
bool names_file(const char* path, Handle h);
// Sets the file's length to `length` bytes.
bool truncate_file(Handle h, uint64_t length);
// The permission bits and owner of a file, for a file built to replace it.
struct Ownership {
  uint32_t mode = 0644;
  uint32_t uid = 0, gid = 0;
};
bool ownership(const char* path, Ownership* out);
// Gives the open file the permission bits and, where the process may, the
// owner of `o` (the file itself, whatever its name leads to); a file that
// cannot have them keeps its own.
void give_ownership(Handle h, const Ownership& o);
// Why the call that just failed failed, in the operating system's words.
const char* last_error_text();
// Makes the directory entry of a file just created at `path` durable.
bool sync_directory_of(const char* path);
// The path of the file that `path` names once every symbolic link on the
// way is followed (the path itself where links are not followed this way);
// false when it does not resolve (a missing file) or does not fit `len`.
bool final_path(const char* path, char* out, size_t len);
// Does `c` separate the directories of a path?
bool is_path_separator(char c);
// Calls `fn` with the name of each entry of the directory `dir` (without
// "." and ".."); false when the directory cannot be read.
bool list_directory(const char* dir, void (*fn)(void* ctx, const char* name),
                    void* ctx);

// Files and directories made under a name that others can foresee (the
// new file of a replacement, a work file or directory) are made relative to
// a handle on their directory and only where nothing has the name yet:
// a link, a pipe, a directory or a file planted under it is never
// followed, opened or written; the name is refused (kExists) and the
// caller takes a fresh one (fresh_name.h).
struct Directory {
  Handle h = kInvalidHandle;  // POSIX: the directory's descriptor
  std::string path;           // as opened, with a separator at its end
};
// Opens the directory at `path` ("" is the working directory). false with
// *err when it is none.
bool open_directory(const char* path, Directory* out, Err* err);
void close_directory(Directory* d);

// A file or directory handle closed when it goes out of scope.
struct HandleCloser {
  Handle h = kInvalidHandle;
  explicit HandleCloser(Handle x) : h(x) {}
  ~HandleCloser() {
    if (h != kInvalidHandle) close_file(h);
  }
  HandleCloser(const HandleCloser&) = delete;
  HandleCloser& operator=(const HandleCloser&) = delete;
};
struct DirectoryCloser {
  Directory d;
  DirectoryCloser() = default;
  ~DirectoryCloser() { close_directory(&d); }
  DirectoryCloser(const DirectoryCloser&) = delete;
  DirectoryCloser& operator=(const DirectoryCloser&) = delete;
};
// Makes the new file `name` in `dir` and opens it for reading and writing
// (POSIX: O_CREAT|O_EXCL|O_NOFOLLOW, permission bits `mode` less the umask;
// Windows: CREATE_NEW, not through a reparse point). kExists when anything
// has the name.
Handle create_new_in(const Directory& dir, const char* name, uint32_t mode,
                     Err* err);
// Makes the new directory `name` in `dir`, for this user alone; kExists as
// above.
bool make_directory_in(const Directory& dir, const char* name, Err* err);
// Opens an existing plain file `name` of `dir` for reading and writing,
// never through a link and without waiting on a pipe: kIsLink for a link
// or anything else that is not a file, kIsDirectory for a directory.
Handle open_existing_in(const Directory& dir, const char* name, Err* err);
// Removes the name `name` from `dir`: a link itself, never what it leads
// to; never a directory.
bool remove_in(const Directory& dir, const char* name);
// Removes the empty directory `name` of `dir`.
bool remove_directory_in(const Directory& dir, const char* name);
// Puts `from_name` of `from` in place of `to_name` of `to` in one step (a
// link found under `to_name` is replaced, not followed) and makes that
// durable, as atomic_replace() does.
bool replace_in(const Directory& from, const char* from_name,
                const Directory& to, const char* to_name, Err* err = nullptr);
// A path that opens again the very file `h` has open, whatever its name
// leads to by then, for a library that opens files by path only (Linux:
// /proc/self/fd/N); `by_name` where there is no such path.
std::string reopen_path(Handle h, const std::string& by_name);
// Random bits, for fresh names (not for secrets).
uint64_t random_bits();
// A byte-range lock on a file, as the system lists it: the process and the
// descriptor (the open) that holds it, and its bytes (first and last).
struct ListedLock {
  uint32_t pid = 0;
  int descriptor = -1;
  uint64_t first = 0, last = 0;
  bool exclusive = false;
};
// Every byte-range lock held on the file that `path` names, by the
// processes this one may look into (another user's are not seen without
// the right to), this process's own left out. Only living processes hold
// locks, so a holder that died is never listed. False when the system
// cannot tell (no /proc of Linux's kind; Windows).
bool locks_held_on(const char* path, std::vector<ListedLock>* out);
// The program (its name) and the start (seconds since the epoch) of the
// process `pid`; false when it is gone.
bool process_facts(uint32_t pid, std::string* program, int64_t* started);

// Byte-range locks owned by the handle: two handles on one file conflict
// even inside one process, and a process that dies holds none.
enum class LockKind { kShared, kExclusive };
// Takes the lock without waiting; false when another handle holds a
// conflicting lock.
bool try_lock(Handle h, uint64_t offset, uint64_t len, LockKind kind);
// Waits for the lock without spinning. lock_wait_ms < 0 waits without limit.
// false when the time ran out.
bool wait_lock(Handle h, uint64_t offset, uint64_t len, LockKind kind,
               int64_t lock_wait_ms);
bool unlock(Handle h, uint64_t offset, uint64_t len);
// True when another handle holds a lock that conflicts with `kind`.
bool lock_conflicts(Handle h, uint64_t offset, uint64_t len, LockKind kind);

// Locks of the whole process, of the kind a storage keeps on its own lock
// file (POSIX: classic record locks). Unlike the locks above they belong to
// the process, not to the handle: a lock the process holds is changed in
// place (shared to exclusive and back), and closing any handle of the file
// drops every one of them, so the handle they are taken on is kept open.
// Takes `kind` without waiting; false when another process holds a
// conflicting lock, and then *holder names one (0 when it cannot be told).
// Windows has none (false, holder 0).
bool try_process_lock(Handle h, uint64_t offset, uint64_t len, LockKind kind,
                      uint32_t* holder);

// Maps the first `len` bytes of the file (which holds them) for reading and
// writing, shared with every process that maps it; nullptr on failure.
void* map_shared(Handle h, size_t len);
void unmap_shared(void* p, size_t len);

// How a storage map behaves here. POSIX: a commit changes its pages in the
// map itself (MDB_WRITEMAP) instead of writing each with a system call,
// which more than halves the cost of a change. Windows writes the pages
// with system calls (a file there would be allocated to its map's length).
// On both the map sets the file's length (POSIX through MDB_WRITEMAP;
// Windows whenever it maps the file for writing, since a map there cannot
// reach past the file's end).
#ifdef _WIN32
inline constexpr bool kMapWrittenInPlace = false;
#else
inline constexpr bool kMapWrittenInPlace = true;
#endif

// May the engine run a thread of its own (that lets go of idle read
// snapshots)? Not in the Windows DLL: a thread of a DLL cannot be joined
// while the DLL is unloaded (the loader lock), nor left running after.
#ifdef _WIN32
inline constexpr bool kEngineThreads = false;
#else
inline constexpr bool kEngineThreads = true;
#endif

// Is a free range of `len` bytes in the address space to be had? (Where
// the address space is small and a storage gives up its map before it
// makes the larger one, a size is asked for only once it has been seen to
// fit; elsewhere always true.)
bool address_space_fits(uint64_t len);

// Has `fn` run in the child of every fork() from now on (nothing where
// there is no fork).
void at_fork_child(void (*fn)());
// Closes this process's copy of an inherited socket (`fd` as the
// connection library names it), in the child of a fork: safe inside the
// handler at_fork_child runs. Nothing where there is no fork.
void close_inherited_socket(int fd);
// Stops the process until it is told to go on (SIGSTOP, SIGCONT): the
// pause points that the tests ask for. Where there are no such signals
// (Windows) the process ends there at once, as if it were killed.
void stop_for_test();

// The value of the process's environment variable `name` in *out; false
// when it is not set. (Windows: the process's own environment, which a
// program may have changed with SetEnvironmentVariable after the C
// run-time took its copy.)
bool environment_value(const char* name, std::string* out);

// The directory of the module that holds the engine (the DLL, or the
// program it is linked into), ending in its separator, in the form the
// other calls here take paths: where a workstation's settings file lies.
// false where the engine reads no file beside itself (POSIX), or when the
// directory cannot be named that way or does not fit `len`.
bool module_directory(char* out, size_t len);

// The process's working directory (absolute, in the form the other calls
// here take paths); false when it cannot be named.
bool current_directory(std::string* out);

// The name of the process's program (without its directory and, on
// Windows, its ".exe"), and of this machine: "" when it cannot be told.
std::string program_name();
std::string host_name();

// Is the directory or file at `path` (POSIX: its links followed) on a file
// system of another machine: a network share (NFS, SMB/CIFS, AFS, Ceph,
// 9p and the like; on Windows a network drive or a UNC path
// \\server\share\) or a FUSE mount that is not a local disk's? A file
// there cannot be shared through a map and byte-range locks: each machine
// sees its own map and its own locks. *kind names what was found ("nfs",
// "cifs", "fuse.sshfs", "network drive") for messages. False for a local
// file system, and when the file system cannot be asked (a missing
// directory: the open that follows finds that itself). One system call or
// two (Linux: statfs, and for FUSE a look at /proc/self/mountinfo): for
// opens, never for each record.
bool on_remote_file_system(const char* path, std::string* kind);
#ifndef _WIN32
// The file-system type that a mountinfo text (the form of
// /proc/self/mountinfo) gives for the mount of device `dev` (st_dev); ""
// when no line names it. (How a FUSE mount is told apart.)
std::string mount_type_of(const std::string& mountinfo, uint64_t dev);
#endif

uint32_t process_id();
void sleep_ms(int64_t ms);
int64_t monotonic_ms();

}  // namespace kalvoio::engine::platform
