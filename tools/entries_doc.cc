// Writes docs/entries.md, the reference of the library's 29 entries for the
// application's programmers, from the module table (io/module_table.h) and
// each entry's own definition (its unit in files/, linked into this
// program): data files, record lengths, keys, open-state positions, the
// function codes each entry accepts and the return codes each can give.
//
//   entries_doc                 the document on standard output
//   entries_doc --check FILE    exit 0 when FILE is the document, else 1
//                               with the first line that differs
//
// The few operations an entry has of its own (an Override in its unit) are
// told by the texts below, one per entry and code; an override without its
// text, or a text without its override, stops the program, so the
// document cannot fall behind the units.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "io/module.h"
#include "io/module_table.h"

namespace {

using kalvoio::engine::KeyDef;
using kalvoio::engine::LockMode;
using kalvoio::engine::Organisation;
using kalvoio::io::CloseForm;
using kalvoio::io::EntryDef;
using kalvoio::io::FileSpec;
using kalvoio::io::kModuleTable;
using kalvoio::io::ModuleRow;
using kalvoio::io::OpenFor20;
using kalvoio::io::RewriteForm;

// The return codes an open can give beside "000".
constexpr const char* kOpenCodes = "014, 002, 018";
// What the end-of-call mapping makes of a status the operation left in
// IO-FILE-STATUS without setting a return code of its own.
constexpr const char* kMappedCodes = "003, 005-010, 016, 018, 019";

// Entry and code together are the key of a text. The codes must be three-digit numbers separated
// by a comma and one space, since print_entry cuts the string every 5 characters; a range such as
// "005-010" would not come through. An empty string means the operation sets none itself.
struct OwnText {
  const char* entry;
  int code;
  const char* what;
  const char* codes;  // the return codes it sets itself
};

// The entries' own operations.
constexpr OwnText kOwn[] = {
    {"CLAIMIO", 17,
     "open the archive claim file (the second data file) for input, through "
     "the claim file's definition; the claim file is closed first if it is "
     "open; the second open-state position becomes \"I\"",
     kOpenCodes},
    {"CLAIMIO", 31,
     "read next, as the template's \"31\", but only when the implicit open "
     "left the file status at \"00\" (an open refused with \"41\" is "
     "reported as it is, with no read)",
     "008"},
    {"CREDIO", 10,
     "open for input and output (state \"D\"); when the second position "
     "holds anything but \"C\", the close of \"90\" runs first",
     kOpenCodes},
    {"CREDIO", 11,
     "open for input and output (state \"D\"); when the second position "
     "holds anything but \"C\", the close of \"90\" runs first",
     kOpenCodes},
    {"CREDIO", 13,
     "open the second record view for input (state \"S\"); when the second "
     "position holds anything but \"C\", the close of \"90\" runs first",
     kOpenCodes},
    {"CUSTIO", 30,
     "read the customer record into IO-RECORD (waits for another process's "
     "call under way; an empty file leaves IO-RECORD as it was; a record cut "
     "short comes filled up with spaces)",
     "002"},
    {"CUSTIO", 40,
     "replace the file's one record with IO-RECORD (the new file is put in "
     "place whole at the close)",
     ""},
    {"CUSTIO", 85,
     "advance the first counter (positions 169-178) by its increment "
     "(positions 1097-1098), write the record back and return it; a record "
     "cut short gives 9/072 and nothing is written",
     ""},
    {"CUSTIO", 86,
     "advance the second counter (positions 179-188) by its increment "
     "(positions 1099-1100), write the record back and return it; in one "
     "sequence (position 1101 \"S\") return it without advancing it",
     ""},
    {"DEBITIO", 14,
     "a second open for input, recorded in the second position: the file "
     "is closed first if it is open, then opened for input, and the second "
     "position becomes \"I\"",
     kOpenCodes},
    {"DXIO", 33,
     "read by alternate key 1; \"31\" then goes on in that key's order", "004"},
    {"ERRIO", 15,
     "create: the open for output and then the close, whatever the open "
     "gave; the outcome is the close's status (or the open's, when the "
     "open failed), through the end-of-call mapping; the state stays \"C\"",
     ""},
    {"NAMEIO", 31,
     "read next, then the engine's commit, which releases every record lock "
     "the process holds on any file",
     "008"},
};

// The pointer leads into the constant table, so it stays valid for the whole run. Null means there
// is no text, which print_entry accepts only for a code without an override.
const OwnText* own_text(const char* entry, int code) {
  for (const OwnText& t : kOwn)
    if (std::strcmp(t.entry, entry) == 0 && t.code == code) return &t;
  return nullptr;
}

// An element without a function to run does not count as an override, whatever its code says.
bool has_override(const EntryDef& def, int code) {
  for (const auto& o : def.overrides)
    if (o.run != nullptr && o.code == code) return true;
  return false;
}

// Turns a 0-based offset and a length into 1-based positions with both ends included: offset 168
// and length 10 give "169-178".
std::string positions(const KeyDef& k) {
  return std::to_string(k.offset + 1) + "-" +
         std::to_string(k.offset + k.length);
}

// Two digits, the two quotes and the closing null take 5 of the 8 bytes.
std::string quoted_code(int code) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\"%02d\"", code);
  return buf;
}

// The key of `def` that positions and reads under `key`, as words.
std::string key_words(const FileSpec& f, int key) {
  // key is used as an index without a check, so it must be below the key count of f.
  if (key == 0) return "the prime key (positions " + positions(f.keys[0]) + ")";
  return "alternate key " + std::to_string(key) + " (positions " +
         positions(f.keys[key]) + ")";
}

// One row of an entry's table. An empty what means that the template has no such operation, which
// print_entry reports as a problem. codes has the same fixed form as in OwnText.
struct Line {
  std::string what, codes;
};

// The template's operation of `code` in the entry of `row` and `def`.
Line template_line(const ModuleRow& row, const EntryDef& def, int code) {
  // Only the reads, 30 to 33, use this wording. For any other code the retry setting of the row
  // does not show in the document.
  const bool retry = row.retry_reads.has(code);
  const std::string waits =
      retry ? "; waits for a record another open has locked" : "";
  // Only code 20 depends on the row here; 21, 22 and 30 name "10" themselves.
  const std::string opens_10 =
      row.open_for_20 == OpenFor20::kAs10 ? "\"10\"" : "\"11\"";
  switch (code) {
    case 10:
      return {"open for input (state \"I\")", kOpenCodes};
    case 11:
      return {"open for input and output (state \"D\")", kOpenCodes};
    case 13:
      return {"open the second record view (record sequential, " +
                  std::to_string(def.view.record_length) +
                  "-byte records, over the same data file) for input (state "
                  "\"S\"); \"31\" then reads it in file order",
              kOpenCodes};
    case 15:
      // "002" is absent because an open for output makes the file when it is not there.
      return {
          "create the file, empty (an existing file is emptied): open for "
          "output and close; the state stays \"C\"",
          "014, 018"};
    case 20:
      return {"position on " + key_words(def.file, 0) +
                  " at the first record whose key is not less than "
                  "IO-RECORD's; a closed file is opened first, as by " +
                  opens_10,
              "004"};
    case 21:
    case 22: {
      // The two codes differ only in the key, which the entry's definition assigns to each, so
      // they share one text.
      const int key = code == 21 ? def.key_for_21 : def.key_for_22;
      return {"position on " + key_words(def.file, key) +
                  " at the first record whose key is not less than "
                  "IO-RECORD's; a closed file is opened first, as by \"10\"",
              "004"};
    }
    case 30:
      return {"read by " + key_words(def.file, 0) +
                  "; a closed file is opened first, as by \"10\"" + waits,
              "004"};
    case 31:
      // The words about the second view appear only for a row that has one, as only there can the
      // state become "S".
      return {std::string("read next in the order of the key of reference") +
                  (row.second_view
                       ? " (in file order from the second record view while "
                         "the state is \"S\")"
                       : "") +
                  waits,
              "008"};
    case 32:
    case 33:
      return {"read previous in the order of the key of reference" + waits,
              "008"};
    case 40:
      return {
          "write IO-RECORD as a new record; a closed file (or one open "
          "for input) is opened for input and output first",
          "004"};
    case 50:
      // The row chooses the wording by its way of rewriting. Each form has to be told apart here,
      // because they differ in the locks they take and release.
      switch (row.rewrite) {
        case RewriteForm::kPlain:
          return {"rewrite the record of IO-RECORD's prime key with IO-RECORD",
                  "004"};
        case RewriteForm::kLocked:
          return {
              "read the record of IO-RECORD's prime key with a record "
              "lock (waiting for another open's lock), rewrite it with "
              "IO-RECORD, release the locks",
              "004"};
        case RewriteForm::kUnlockedRead:
          return {
              "read the record of IO-RECORD's prime key (without a "
              "lock), rewrite it with IO-RECORD, release the locks",
              "004"};
        // A row that lists 50 but has no form of rewrite falls out of both switches to the empty
        // Line, and the program stops with a problem.
        case RewriteForm::kNone:
          break;
      }
      break;
    case 60:
      return {"delete the record of IO-RECORD's prime key", "004"};
    case 90:
      // Handled like 50: the row picks the form, and kNone leads to the empty Line at the end.
      switch (row.close) {
        case CloseForm::kTemplate:
          return {
              std::string("close (state \"C\")") +
                  (row.second_view ? "; in state \"S\" the second view" : ""),
              "015"};
        case CloseForm::kOnIODOnly:
          return {
              "close when the state is \"I\", \"O\" or \"D\" (state "
              "\"C\")",
              "015"};
        case CloseForm::kUnconditional:
          // This form has no "015", since it does not ask whether the state is already "C".
          return {
              "close whatever the state says (state \"C\"); a status "
              "left by the call before is mapped first",
              ""};
        case CloseForm::kNone:
          break;
      }
      break;
  }
  // Reached by codes without a case and by the kNone forms. The empty text is the signal to the
  // caller.
  return {"", ""};
}

// Writes the section of one entry: the list of its properties, then the table of its codes. On a
// problem it sets *problem and returns at once, with the section half written, so the caller must
// test problem and throw the output away.
void print_entry(std::ostream& out, const ModuleRow& row, const EntryDef& def,
                 std::string* problem) {
  const FileSpec& f = def.file;
  out << "## " << row.entry << "\n\n";
  out << "- data file: `" << row.physical_name << "`";
  // The second name is optional and null when the entry has one data file.
  if (row.second_physical_name)
    out << ", and `" << row.second_physical_name
        << "` beside it (the same definition)";
  out << "; "
      << (f.organisation == Organisation::kIndexed ? "indexed"
                                                   : "record sequential")
      << ", " << f.record_length << "-byte records";
  if (f.logical_name) out << " (" << f.logical_name << ")";
  out << "\n";
  if (row.second_view)
    out << "- second record view: "
        << (def.view.logical_name ? def.view.logical_name : "")
        << ", record sequential, " << def.view.record_length
        << "-byte records over the same data file\n";
  out << "- IO-RECORD: " << def.caller_record_length << " characters\n";
  // A record sequential file has no keys to list.
  if (f.organisation == Organisation::kIndexed) {
    out << "- keys:\n";
    for (int k = 0; k < f.key_count; ++k) {
      out << "  - " << (k == 0 ? "prime key" : "key " + std::to_string(k))
          << ": positions " << positions(f.keys[k]) << " (" << f.keys[k].length
          << " characters)" << (f.keys[k].duplicates ? ", duplicates" : "");
      // Collects the function codes that use key k, to be named at the end of its line.
      std::vector<std::string> by;
      for (int code : row.codes) {
        // A 0 ends the row's codes before the end of the array.
        if (code == 0) break;
        // The template's "33" reads previous in whatever order is current and belongs to no key.
        // Only an override of it is shown, at key 1, the key that its text in kOwn names.
        if ((code == 21 && def.key_for_21 == k) ||
            (code == 22 && def.key_for_22 == k) ||
            (code == 33 && k == 1 && has_override(def, 33)))
          by.push_back(quoted_code(code));
      }
      // If both 21 and 22 use key 1, its line ends in ; "21" and "22". With no codes nothing is
      // added.
      for (size_t i = 0; i < by.size(); ++i)
        out << (i == 0 ? "; " : " and ") << by[i];
      out << "\n";
    }
  }
  out << "- open state: ";
  // Positions in IO-CONTROL count from 1, so 0 is free to mean that the entry keeps no state.
  if (row.state_positions[0] == 0) {
    out << "none (every call opens and closes the file)\n";
  } else {
    out << "IO-CONTROL position " << row.state_positions[0];
    // The second position is optional too. The definition tells whether the entry keeps a state of
    // its own there or only looks at it.
    if (row.state_positions[1])
      out << ", and position " << row.state_positions[1]
          << (def.input_under_second_state
                  ? " (the second data file's or second open's state)"
                  : " (tested, never changed)");
    out << "\n";
  }
  out << "- record locks: lock mode "
      << (row.lock_mode == LockMode::kManual ? "manual" : "none")
      << " at every open\n";
  if (!row.close_after.has(30) && !row.close_after.has(40) &&
      !row.close_after.has(50)) {
  } else {
    out << "- after";
    bool first = true;
    // The flag puts a space before the first code and a comma before the others, whichever of the
    // three comes first.
    for (int c : {30, 40, 50})
      if (row.close_after.has(c)) {
        out << (first ? " " : ", ") << quoted_code(c);
        first = false;
      }
    out << " the file is closed again (the close of \"90\" that does not "
           "look at the state)\n";
  }
  // This line and the next are printed only for entries that depart from the usual, so an entry
  // without them follows the general rules at the head of the document.
  if (!row.refuses_unless_000)
    out << "- a call is not refused for IO-RETURN-CODE other than \"000\"\n";
  if (!row.shows_file_path) out << "- IO-FILE-PATH is not set\n";
  // The cast has the length printed as a number even if the field is of a character-sized type.
  out << "- path area: " << static_cast<int>(row.path_area_length)
      << " characters\n\n";

  out << "| code | what it does | return codes beside 000 |\n";
  out << "|---|---|---|\n";
  for (int code : row.codes) {
    if (code == 0) break;
    Line line;
    const OwnText* own = own_text(row.entry, code);
    // The override decides which text is used, and the table of texts must agree with it in both
    // directions. An override without a text and a text without an override each end the document,
    // so neither can be added or removed alone.
    if (has_override(def, code)) {
      if (own == nullptr) {
        *problem = std::string(row.entry) + " " + quoted_code(code) +
                   " is an operation of its own without a text here";
        return;
      }
      line = {own->what, own->codes};
    } else {
      if (own != nullptr) {
        *problem = std::string(row.entry) + " " + quoted_code(code) +
                   " has a text here but no operation of its own";
        return;
      }
      line = template_line(row, def, code);
      // The operations that open a closed file first can give what an
      // open gives.
      if (code >= 20 && code <= 60)
        line.codes = "002, 018" + (line.codes.empty() ? "" : ", " + line.codes);
      if (line.what.empty()) {
        *problem = std::string(row.entry) + " " + quoted_code(code) +
                   " has no operation of the template";
        return;
      }
    }
    std::string codes = line.codes;
    // In ascending order; then every status an operation leaves unmapped
    // is mapped: at the end of the call, or (CUSTIO) by the entry's own
    // steps.
    std::vector<std::string> list;
    // Each code takes 3 characters and its separator 2, so the codes begin at 0, 5, 10 and so on.
    // For "30" the string "002, 018, 004" is cut into three, and the row ends as "002, 004, 018,
    // mapped". An empty string gives no pieces and leaves "mapped" alone.
    for (size_t at = 0; at < codes.size(); at += 5)
      list.push_back(codes.substr(at, 3));
    // Sorting as text gives the numeric order, as all codes have three digits.
    std::sort(list.begin(), list.end());
    codes.clear();
    for (const std::string& c : list) codes += c + ", ";
    codes += "mapped";
    out << "| " << quoted_code(code) << " | " << line.what << " | " << codes
        << " |\n";
  }
  out << "\n";
}

// Builds the whole document in memory. It depends only on the table, the definitions and the texts
// here, with no date or path of the run, so that the check can compare it byte for byte. problem
// must be empty on entry; when it comes back filled, the returned string is empty.
std::string document(std::string* problem) {
  std::ostringstream out;
  out << "# The library's entries\n\n"
         "Made by `tools/entries_doc.cc` from the module table "
         "(`io/module_table.h`) and each\nentry's own definition (its unit in "
         "`files/`); a test of `make test`\n(`entries_doc_is_current`) fails "
         "when this file is not what it makes.\nAfter a change of the table "
         "or of a unit: `cmake --build build --target\nentries-doc` writes "
         "it anew.\n\n"
         "Every entry is `int NAME(char *io_control, char *io_record)` (COBOL: "
         "`CALL \"NAME\"\nUSING IO-CONTROL IO-RECORD`, `cobol/IOCONTROL.cpy`). "
         "The caller puts the\nfunction code in IO-FUNCTION (positions 71-72), "
         "\"000\" in IO-RETURN-CODE\n(47-49) and the data directory in "
         "IO-DATA-DIR (321-356); the outcome is in\nIO-RETURN-CODE, "
         "IO-FILE-STATUS (53-54) and, for a class-9 status, "
         "IO-STATUS-EXT\n(55-57). Positions are 1-based: in the record for "
         "keys, in IO-CONTROL for\nthe open state (\"C\" closed, \"I\" open "
         "for input, \"D\" for input and output,\n\"S\" the second record "
         "view).\n\n"
         "## Return codes\n\n"
         "| code | meaning |\n|---|---|\n"
         "| 000 | done (IO-FILE-STATUS \"00\", or \"02\": another record has "
         "the same alternate key value) |\n"
         "| 001 | the function code is not one this entry accepts; nothing "
         "done |\n"
         "| 002 | the file is not there (\"35\") |\n"
         "| 004 | invalid key: no record of that key (\"23\"), or a duplicate "
         "key (\"22\"); nothing written |\n"
         "| 008 | at end (\"10\") |\n"
         "| 014 | an open of a file whose state is not \"C\" |\n"
         "| 015 | a close of a file whose state is \"C\" |\n"
         "| 018 | the open failed with a class-9 status (IO-STATUS-EXT has "
         "it), or \"41\" |\n"
         "| 019 | the operation failed with a class-9 status (IO-STATUS-EXT "
         "has it: 9/068 a record locked by another open, 9/072 damage, 9/073 "
         "a full disk, ...) |\n"
         "| 900 | the call began with IO-RETURN-CODE other than \"000\": "
         "refused, nothing done |\n\n"
         "\"mapped\" in the tables below: a status the operation left in "
         "IO-FILE-STATUS\nwithout a return code of its own goes through the "
         "end-of-call mapping, which\ngives "
      << kMappedCodes
      << " (\"91\" 003, \"22\" 005, \"21\" 006, \"23\" 007,\n\"10\" 008, "
         "\"24\" 009, \"30\" 010, \"41\" 018, class 9 019, any other "
         "016).\nEvery entry that refuses a call not begun with \"000\" can "
         "give 900, and\nevery entry 001 for a code its table does not "
         "list.\n\n";
  // print_entry looks up texts by the entries of the table and would never come across one whose
  // entry name is not there, so the names are checked first.
  for (const OwnText& t : kOwn) {
    if (kalvoio::io::find_module_row(t.entry) == nullptr) {
      *problem = std::string("a text for ") + t.entry + ", which is no entry";
      return "";
    }
  }
  // The sections follow the order of the table, so moving a row changes the document.
  for (const ModuleRow& row : kModuleTable) {
    // The table gives the row, but the definition comes from the entry's own unit. Without that
    // unit in the program there is nothing to describe.
    const kalvoio::io::Module* m = kalvoio::io::find_module(row.entry);
    if (m == nullptr) {
      *problem = std::string(row.entry) + " is not linked into this program";
      return "";
    }
    print_entry(out, row, m->def(), problem);
    // Stops at the first problem, so that a later entry cannot overwrite it and no half-written
    // section is returned.
    if (!problem->empty()) return "";
  }
  return out.str();
}

}  // namespace

// Exit status 0 means written or unchanged, 1 a problem or a difference, 2 a wrong call.
int main(int argc, char** argv) {
  std::string problem;
  const std::string doc = document(&problem);
  // The document is made before the arguments are looked at, so a disagreement between table,
  // units and texts is reported in every mode.
  if (!problem.empty()) {
    std::fprintf(stderr, "entries_doc: %s\n", problem.c_str());
    return 1;
  }
  if (argc == 3 && std::strcmp(argv[1], "--check") == 0) {
    std::ifstream in(argv[2], std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string have = ss.str();
    if (have == doc) return 0;
    // The first line that differs, for the one who changed the table.
    size_t at = 0, line = 1;
    // Counts the line ends in the part that is equal: a difference in the third line comes after
    // two of them and gives 3. When one text is the beginning of the other, the loop stops at the
    // end of the shorter.
    while (at < have.size() && at < doc.size() && have[at] == doc[at]) {
      if (have[at] == '\n') ++line;
      ++at;
    }
    std::fprintf(stderr,
                 "entries_doc: %s differs from what the module table makes, "
                 "from line %zu on; run 'cmake --build build --target "
                 "entries-doc' and commit the file\n",
                 argv[2], line);
    return 1;
  }
  // Any arguments other than the exact form of --check end here, so a mistyped option does not
  // print the document as if nothing were wrong.
  if (argc != 1) {
    std::fprintf(stderr, "usage: entries_doc [--check FILE]\n");
    return 2;
  }
  std::fputs(doc.c_str(), stdout);
  return 0;
}
