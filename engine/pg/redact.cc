// Passwords taken out of connection strings and of libpq's messages about
// them (redact.h). The connection string is read the way libpq reads it,
// but more widely wherever the two could differ: a password cut short by a
// character that libpq takes as its end ("/" in the user information,
// spaces in an unquoted key-value password) is hidden as far as the user
// meant it to go, since libpq then quotes its parts as tokens of their own.
#include "engine/pg/redact.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace kalvoio::engine {
namespace {

struct Span {
  size_t begin, end;  // [begin, end) of the connection string
};

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

bool is_uri(std::string_view s) {
  return starts_with(s, "postgresql://") || starts_with(s, "postgres://");
}

// Keywords whose values are secrets: password, and sslpassword (the
// client key's) and any other that ends so.
bool is_secret_keyword(std::string_view key) {
  constexpr std::string_view kTail = "password";
  if (key.size() < kTail.size()) return false;
  std::string_view tail = key.substr(key.size() - kTail.size());
  for (size_t i = 0; i < tail.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(tail[i])) != kTail[i])
      return false;
  }
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `s` with its valid %XX sequences decoded (others kept as they are).
std::string percent_decoded(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

void uri_spans(std::string_view s, size_t base, std::vector<Span>* out) {
  size_t start = s.find("://") + 3;
  // The user information ends at an "@": the last one, so that a
  // password holding an unencoded "@", "/" or "?" is covered whole.
  size_t at = s.rfind('@');
  if (at != std::string_view::npos && at > start) {
    size_t colon = s.find(':', start);
    if (colon != std::string_view::npos && colon < at)
      out->push_back({base + colon + 1, base + at});
  }
  // Parameters of the query (?password=...&...): every one that follows a
  // "?" or "&", wherever the query is taken to begin.
  for (size_t p = start; p < s.size(); ++p) {
    if (s[p] != '?' && s[p] != '&') continue;
    size_t end = s.find('&', p + 1);
    if (end == std::string_view::npos) end = s.size();
    std::string_view param = s.substr(p + 1, end - p - 1);
    size_t eq = param.find('=');
    if (eq != std::string_view::npos &&
        is_secret_keyword(percent_decoded(param.substr(0, eq))))
      out->push_back({base + p + 1 + eq + 1, base + end});
  }
}

bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)); }

void keyword_spans(std::string_view s, std::vector<Span>* out) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    while (i < n && is_space(s[i])) ++i;
    size_t key_begin = i;
    while (i < n && s[i] != '=' && !is_space(s[i])) ++i;
    std::string_view key = s.substr(key_begin, i - key_begin);
    while (i < n && is_space(s[i])) ++i;
    if (i >= n || s[i] != '=') continue;  // a token without "=": skipped
    ++i;
    while (i < n && is_space(s[i])) ++i;
    size_t value_begin = i;
    if (i < n && s[i] == '\'') {
      // Quoted: to the closing quote (a backslash escapes), or to the end
      // of the string when it has none.
      ++i;
      while (i < n && s[i] != '\'') {
        if (s[i] == '\\' && i + 1 < n) ++i;
        ++i;
      }
      if (i < n) ++i;
    } else {
      while (i < n && !is_space(s[i])) ++i;
      if (is_secret_keyword(key)) {
        // Words that follow without an "=" of their own were meant as part
        // of the password ("password=my secret word").
        for (;;) {
          size_t j = i;
          while (j < n && is_space(s[j])) ++j;
          size_t word = j;
          while (j < n && !is_space(s[j]) && s[j] != '=') ++j;
          if (j == word || (j < n && s[j] == '=')) break;
          size_t k = j;
          while (k < n && is_space(s[k])) ++k;
          if (k < n && s[k] == '=') break;  // "word = value": a keyword
          i = j;
        }
      }
    }
    std::string_view value = s.substr(value_begin, i - value_begin);
    if (is_secret_keyword(key)) {
      out->push_back({value_begin, i});
    } else if (key == "dbname" && is_uri(value)) {
      uri_spans(value, value_begin, out);
    }
  }
}

std::vector<Span> password_spans(std::string_view s) {
  std::vector<Span> spans;
  if (is_uri(s))
    uri_spans(s, 0, &spans);
  else
    keyword_spans(s, &spans);
  std::sort(spans.begin(), spans.end(),
            [](const Span& a, const Span& b) { return a.begin < b.begin; });
  // Overlapping spans (an "@" in a query) merged.
  std::vector<Span> merged;
  for (const Span& sp : spans) {
    if (sp.end <= sp.begin) continue;
    if (!merged.empty() && sp.begin <= merged.back().end)
      merged.back().end = std::max(merged.back().end, sp.end);
    else
      merged.push_back(sp);
  }
  return merged;
}

// Every form in which a password of `conninfo` may appear in a message:
// as written, percent-decoded, without its quotes and escapes.
std::vector<std::string> secrets_of(std::string_view conninfo) {
  std::vector<std::string> out;
  auto add = [&](std::string v) {
    if (!v.empty() && std::find(out.begin(), out.end(), v) == out.end())
      out.push_back(std::move(v));
  };
  for (const Span& sp : password_spans(conninfo)) {
    std::string_view raw = conninfo.substr(sp.begin, sp.end - sp.begin);
    add(std::string(raw));
    add(percent_decoded(raw));
    if (!raw.empty() && raw.front() == '\'') {
      std::string plain;
      for (size_t i = 1; i < raw.size(); ++i) {
        if (raw[i] == '\\' && i + 1 < raw.size()) {
          plain.push_back(raw[++i]);
        } else if (raw[i] != '\'' || i + 1 < raw.size()) {
          plain.push_back(raw[i]);
        }
      }
      add(plain);
    }
  }
  // Longest first, so that a longer form is hidden whole.
  std::sort(out.begin(), out.end(),
            [](const std::string& a, const std::string& b) {
              return a.size() > b.size();
            });
  return out;
}

// `text` with every occurrence of each of `secrets` (of at least
// `min_length` characters) hidden.
std::string hide(std::string text, const std::vector<std::string>& secrets,
                 size_t min_length) {
  for (const std::string& s : secrets) {
    if (s.size() < min_length) continue;
    size_t p = 0;
    while ((p = text.find(s, p)) != std::string::npos) {
      text.replace(p, s.size(), kHiddenPassword);
      p += kHiddenPassword.size();
    }
  }
  return text;
}

// The text of a quoted part of a message, cleaned; *password_alone when
// it was all of a password or a part of one.
std::string clean_quoted(std::string_view quoted,
                         const std::vector<std::string>& secrets,
                         bool* password_alone) {
  *password_alone = false;
  if (quoted.find("://") != std::string_view::npos)
    return hide(redact_conninfo(quoted), secrets, 1);
  for (const std::string& s : secrets) {
    // A part of a password that libpq took as a token of its own.
    if (!quoted.empty() && s.find(quoted) != std::string::npos) {
      *password_alone = true;
      return std::string(kHiddenPassword);
    }
  }
  return hide(std::string(quoted), secrets, 1);
}

}  // namespace

std::string redact_conninfo(std::string_view conninfo) {
  std::string out;
  size_t from = 0;
  for (const Span& sp : password_spans(conninfo)) {
    out.append(conninfo.substr(from, sp.begin - from));
    out.append(kHiddenPassword);
    from = sp.end;
  }
  out.append(conninfo.substr(from));
  return out;
}

std::string redact_message(std::string_view message,
                           std::string_view conninfo) {
  const std::vector<std::string> secrets = secrets_of(conninfo);
  std::string out;
  size_t i = 0;
  while (i < message.size()) {
    size_t open = message.find('"', i);
    if (open == std::string_view::npos) {
      out.append(message.substr(i));
      break;
    }
    out.append(message.substr(i, open + 1 - i));
    size_t close = message.find('"', open + 1);
    size_t end = close == std::string_view::npos ? message.size() : close;
    bool password_alone = false;
    out.append(clean_quoted(message.substr(open + 1, end - open - 1), secrets,
                            &password_alone));
    if (close == std::string_view::npos) break;
    out.push_back('"');
    // What was wrong is then in the password: said so, as it is not shown.
    if (password_alone) out.append(" (in the password, not shown)");
    i = close + 1;
  }
  // Anywhere else too (a password of a few characters only within quotes:
  // elsewhere its letters are as likely the message's own words).
  return hide(std::move(out), secrets, 3);
}

}  // namespace kalvoio::engine
