// Storage names of paths (storage_name.h). Only the text of the paths is
// looked at: nothing here asks the file system, so both rules can be tried
// on any host.
#include "engine/storage_name.h"

#include <vector>

namespace kalvoio::engine {
namespace {

bool is_separator(char c, PathRules rules) {
  return c == '/' || (rules == PathRules::kWindows && c == '\\');
}

char upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool is_letter(char c) { return upper(c) >= 'A' && upper(c) <= 'Z'; }

bool same_text(std::string_view a, std::string_view b, PathRules rules) {
  if (a.size() != b.size()) return false;
  if (rules == PathRules::kPosix) return a == b;
  for (size_t i = 0; i < a.size(); ++i)
    if (upper(a[i]) != upper(b[i])) return false;
  return true;
}

// A path taken apart.
//   top       "" (POSIX, or Windows without drive or share), "C:" (the
//             letter upper-case) or "//server/share" (as written)
//   rooted    the names start at the top ("/x", "C:\x", a share), not at
//             the working directory (of that drive)
//   names     the names after the top, as written ("." and ".." included)
//   trailing  the path ends in a separator, "." or ".."
struct Parts {
  std::string top;
  bool rooted = false;
  std::vector<std::string_view> names;
  bool trailing = false;

  bool absolute(PathRules rules) const {
    return rooted && (rules == PathRules::kPosix || !top.empty());
  }
};

Parts split(std::string_view p, PathRules rules) {
  Parts out;
  size_t i = 0;
  auto sep = [&](size_t at) {
    return at < p.size() && is_separator(p[at], rules);
  };
  if (rules == PathRules::kWindows) {
    if (p.size() >= 2 && is_letter(p[0]) && p[1] == ':') {
      out.top = {upper(p[0]), ':'};
      i = 2;
    } else if (sep(0) && sep(1) && p.size() > 2 && !sep(2)) {
      // A share: "\\server\share" is the top, the names follow.
      size_t server_end = 2;
      while (server_end < p.size() && !sep(server_end)) ++server_end;
      size_t share_end = server_end + 1;
      while (share_end < p.size() && !sep(share_end)) ++share_end;
      if (share_end > p.size()) share_end = p.size();
      out.top = "//";
      out.top += p.substr(2, server_end - 2);
      if (server_end + 1 < share_end) {
        out.top += '/';
        out.top += p.substr(server_end + 1, share_end - server_end - 1);
      }
      out.rooted = true;
      i = share_end;
    }
  }
  if (sep(i)) out.rooted = true;
  while (i < p.size()) {
    if (sep(i)) {
      ++i;
      continue;
    }
    size_t b = i;
    while (i < p.size() && !sep(i)) ++i;
    out.names.push_back(p.substr(b, i - b));
  }
  if (!out.names.empty()) {
    std::string_view last = out.names.back();
    out.trailing = is_separator(p.back(), rules) || last == "." || last == "..";
  }
  return out;
}

// The names with "." and ".." worked out, from the top.
std::vector<std::string_view> resolve(const std::vector<std::string_view>& in,
                                      bool rooted) {
  std::vector<std::string_view> out;
  for (std::string_view n : in) {
    if (n.empty() || n == ".") continue;
    if (n == "..") {
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(n);  // above a relative path's start: kept
      }
      continue;
    }
    out.push_back(n);
  }
  return out;
}

std::string join(const std::vector<std::string_view>& names, size_t from) {
  std::string s;
  for (size_t i = from; i < names.size(); ++i) {
    if (i > from) s += '/';
    s += names[i];
  }
  return s;
}

}  // namespace

bool is_absolute_path(std::string_view path, PathRules rules) {
  return split(path, rules).absolute(rules);
}

std::string storage_name(std::string_view path, std::string_view cwd,
                         std::string_view root, PathRules rules) {
  Parts p = split(path, rules);
  // The path from the top: its own when absolute, else on the working
  // directory (its drive's top for "\x"; for "D:x" on another drive than
  // the working directory's, the top of that drive, since the working
  // directory of each drive is not known here).
  std::string top = p.top;
  std::vector<std::string_view> names;
  bool rooted = true;
  if (!p.absolute(rules)) {
    Parts c = split(cwd, rules);
    if (!c.absolute(rules)) {
      rooted = false;
    } else if (p.rooted) {
      top = c.top;  // "\x": on the working directory's drive
    } else if (p.top.empty() || p.top == c.top) {
      top = c.top;
      names = c.names;
    }
  }
  names.insert(names.end(), p.names.begin(), p.names.end());
  names = resolve(names, rooted);
  const bool trailing = p.trailing && !names.empty();

  Parts r = split(root, rules);
  if (!root.empty() && r.absolute(rules) && rooted) {
    std::vector<std::string_view> under = resolve(r.names, true);
    bool below = same_text(r.top, top, rules) && names.size() > under.size();
    for (size_t i = 0; below && i < under.size(); ++i)
      below = same_text(under[i], names[i], rules);
    if (below) return join(names, under.size()) + (trailing ? "/" : "");
  }
  if (!rooted) return join(names, 0) + (trailing ? "/" : "");
  return top + "/" + join(names, 0) + (trailing ? "/" : "");
}

}  // namespace kalvoio::engine
