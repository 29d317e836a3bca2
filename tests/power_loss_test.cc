// Power loss, simulated. Writer processes (power_writer, linked with
// power_shim.c) change an indexed file side by side under KALVOIO_SYNC=full
// and report every change before they make it and once it is done; the
// shim keeps a shadow of what their syncs put on the disk. At a random
// instant they are killed, and the file a power loss might have left is
// made from the shadow with a random choice of the pages written since
// (and never synced) added, as the kernel may have written them back on
// its own. Another process opens each such file: it must open, check
// sound, and hold every change reported done, each record as its last
// reported change left it or as the change under way when the power went
// made it.
//
// The power goes at a sync chosen at random (the shim then saves the
// shadow and the file as they are at that instant, with no sync completing
// meanwhile), or, in every fourth cycle, when the writers are killed.
//
// A few cycles normally; many with KALVOIO_LONG=1 (label long).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <thread>

#include "tests/engine_mp_harness.h"
#include "tests/power_shim.h"

namespace kalvoio::mp {
namespace {

namespace fs = std::filesystem;

bool long_run() {
  const char* v = std::getenv("KALVOIO_LONG");
  return v && std::string(v) == "1";
}

std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A record's state: its data field, or absent ("").
using State = std::map<std::string, std::string>;

// What another process finds in the file at `path` (engine_peer dump):
// every record's data by key; false (with failures) unless the file opens
// and checks sound.
bool dump(const std::string& path, State* out, std::string* why) {
  Peer p({"dump", path});
  std::string line;
  uint64_t count = 0, alt = 0;
  bool faults_zero = false, ended = false;
  out->clear();
  while (p.next_line(&line, Peer::kReplyLimitMs)) {
    if (line.rfind("faults ", 0) == 0) {
      faults_zero = line == "faults 0";
    } else if (line.rfind("count ", 0) == 0) {
      count = std::stoull(line.substr(6));
    } else if (line.rfind("rec ", 0) == 0 && line.size() == 4 + kRecLen) {
      const char* r = line.data() + 4;
      (*out)[get_field(r, 0, kKeyLen)] = get_field(r, kDataOff, kDataLen);
    } else if (line.rfind("altcount ", 0) == 0) {
      alt = std::stoull(line.substr(9));
    } else if (line == "end") {
      ended = true;
    } else {
      *why = line;
      return false;
    }
  }
  if (!ended || !faults_zero || count != out->size() || alt != count) {
    *why = "faults or counts: ended " + std::to_string(ended) + " sound " +
           std::to_string(faults_zero) + " count " + std::to_string(count) +
           " records " + std::to_string(out->size()) + " alt " +
           std::to_string(alt);
    return false;
  }
  return true;
}

// One writer's report: its changes in order, the last one done (before
// the power went, when it went at a capture of the shim: the changes
// reported done while the captures were still below it).
struct Report {
  struct Op {
    uint64_t i;
    std::string key;
    char op;
  };
  std::vector<Op> ops;
  std::vector<std::pair<uint64_t, uint64_t>> dones;  // change, captures
  uint64_t done = 0;
  std::string bad;
  void cut_at(uint64_t capture) {
    done = 0;
    for (const auto& [i, seq] : dones)
      if (capture == 0 || seq < capture) done = i;
  }
};

Report drain(Peer& w) {
  Report r;
  std::string line;
  while (w.next_line(&line, Peer::kReplyLimitMs)) {
    std::istringstream in(line);
    std::string tag;
    in >> tag;
    if (tag == "A") {
      Report::Op op;
      in >> op.i >> op.key >> op.op;
      r.ops.push_back(op);
    } else if (tag == "D") {
      uint64_t i = 0, seq = 0;
      in >> i >> seq;
      r.dones.emplace_back(i, seq);
      r.done = i;
    } else if (tag != "ready") {
      r.bad = line;
    }
  }
  return r;
}

// Does `found` show every change reported done (from `start`), each record
// as the last of them left it or as the change under way made it?
std::string verify(const State& start, const std::vector<Report>& reports,
                   const std::vector<uint64_t>& seeds, const State& found) {
  State done = start, under_way;
  for (size_t w = 0; w < reports.size(); ++w) {
    for (const Report::Op& op : reports[w].ops) {
      if (op.op == 'N') {  // changes nothing
        if (op.i > reports[w].done) break;
        continue;
      }
      const std::string data =
          op.op == 'X' ? ""
                       : "s" + std::to_string(seeds[w] % 1000000) + "w" +
                             std::to_string(w) + "i" + std::to_string(op.i);
      if (op.i <= reports[w].done) {
        if (data.empty())
          done.erase(op.key);
        else
          done[op.key] = data;
      } else {
        under_way[op.key] = data;
        break;
      }
    }
  }
  for (const auto& [key, data] : found) {
    auto d = done.find(key);
    auto u = under_way.find(key);
    const bool as_done = d != done.end() && d->second == data;
    const bool as_under_way = u != under_way.end() && u->second == data;
    if (!as_done && !as_under_way)
      return key + " holds \"" + data + "\", reported: \"" +
             (d != done.end() ? d->second : "(none)") + "\"";
  }
  for (const auto& [key, data] : done) {
    if (found.count(key)) continue;
    auto u = under_way.find(key);
    if (u == under_way.end() || !u->second.empty())
      return key + " is missing, reported: \"" + data + "\"";
  }
  return "";
}

TEST(PowerLoss, EveryChangeReportedDoneSurvives) {
  const bool lng = long_run();
  const int cycles = lng ? 150 : 5;
  const int images_per_cycle = lng ? 8 : 4;
  const size_t records = 400;
  uint64_t seed = std::random_device{}();
  if (const char* s = std::getenv("KALVOIO_CRASH_SEED"))
    seed = std::strtoull(s, nullptr, 10);
  std::cout << "power-loss seed " << seed << " (KALVOIO_CRASH_SEED)\n";
  std::mt19937_64 rng(seed);

  Scratch dir;
  const fs::path top(dir.dir());
  const std::string path = (top / "pl.dat").string();
  const fs::path shadow_path = top / "shadow";
  const fs::path image_dir = top / "image";
  const std::string image = (image_dir / "pl.dat").string();
  {
    Peer loader({"load", path, std::to_string(records)}, {"KALVOIO_SYNC=full"},
                POWER_WRITER_PATH);
    ASSERT_EQ(loader.reply(), "loaded");
  }
  uint64_t reported = 0, images = 0, with_unsynced = 0, taken_back = 0;
  int cuts = 0;
  for (int c = 0; c < cycles; ++c) {
    // The file as the writers of the last cycle left it: whatever a killed
    // process leaves must open sound with everything it reported.
    State start;
    std::string why;
    ASSERT_TRUE(dump(path, &start, &why)) << "cycle " << c << ": " << why;

    // The shadow starts as the file is now.
    std::string now = read_bytes(path);
    ASSERT_LE(now.size(), size_t{POWER_MAX_PAGES} * POWER_PAGE);
    {
      std::string blank(sizeof(power_shadow), '\0');
      auto* s = reinterpret_cast<power_shadow*>(blank.data());
      s->seq = 1;
      s->length = now.size();
      for (size_t p = 0; p * POWER_PAGE < now.size(); ++p) {
        s->page_seq[p] = 1;
        std::memcpy(s->pages[p], now.data() + p * POWER_PAGE,
                    std::min<size_t>(POWER_PAGE, now.size() - p * POWER_PAGE));
      }
      write_bytes(shadow_path, blank);
    }

    // The sync at which the power goes (0: when they are killed).
    const uint64_t cut = c % 4 == 3 ? 0 : 2 + rng() % (lng ? 1500 : 400);
    const fs::path cut_dir = top / "cut";
    fs::remove_all(cut_dir);
    fs::create_directories(cut_dir);
    // One writer (each change's pages and meta page then wait for its own
    // sync), two or three side by side (their syncs cover each other's).
    const size_t workers = 1 + c % 3;
    std::vector<Report> reports(workers);
    std::vector<uint64_t> seeds(workers);
    for (uint64_t& sd : seeds) sd = rng();
    {
      std::vector<std::unique_ptr<Peer>> ws;
      for (size_t w = 0; w < workers; ++w)
        ws.push_back(std::make_unique<Peer>(
            std::vector<std::string>{
                "run", path, std::to_string(w), std::to_string(workers),
                std::to_string(records), std::to_string(seeds[w])},
            std::vector<std::string>{
                "KALVOIO_SYNC=full", "POWER_SHIM_DATA=" + path,
                "POWER_SHIM_SHADOW=" + shadow_path.string(),
                "POWER_SHIM_CUT=" + std::to_string(cut),
                "POWER_SHIM_CUT_DIR=" + cut_dir.string()},
            POWER_WRITER_PATH));
      for (auto& w : ws) ASSERT_TRUE(w->has_output(Peer::kReplyLimitMs));
      if (cut == 0) {
        std::this_thread::sleep_for(
            std::chrono::milliseconds(20 + rng() % (lng ? 600 : 300)));
      } else {
        // Generous: a loaded machine syncs slowly.
        for (int i = 0; i < 3000 && !fs::exists(cut_dir / "cut.done"); ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      // The power goes: every writer stops at once, wherever it is.
      for (auto& w : ws) ::kill(w->pid(), SIGKILL);
      for (size_t w = 0; w < workers; ++w) {
        reports[w] = drain(*ws[w]);
        ASSERT_EQ(reports[w].bad, "") << "writer " << w;
      }
    }
    const bool at_cut = cut != 0 && fs::exists(cut_dir / "cut.done");
    for (Report& r : reports) {
      r.cut_at(at_cut ? cut : 0);
      reported += r.done;
    }
    cuts += at_cut;

    const std::string cur =
        read_bytes(at_cut ? cut_dir / "cut.file" : fs::path(path));
    const std::string sh =
        read_bytes(at_cut ? cut_dir / "cut.shadow" : shadow_path);
    ASSERT_EQ(sh.size(), sizeof(power_shadow));
    const auto* s = reinterpret_cast<const power_shadow*>(sh.data());
    const size_t cur_pages = (cur.size() + POWER_PAGE - 1) / POWER_PAGE;
    std::vector<size_t> unsynced;
    for (size_t p = 0; p < cur_pages && p < POWER_MAX_PAGES; ++p) {
      std::string page = cur.substr(p * POWER_PAGE, POWER_PAGE);
      page.resize(POWER_PAGE, '\0');
      if (s->page_seq[p] == 0 ||
          std::memcmp(page.data(), s->pages[p], POWER_PAGE) != 0)
        unsynced.push_back(p);
    }
    for (int k = 0; k < images_per_cycle; ++k) {
      // The length the disk knows: as at the last sync, or as the file
      // grew since (when the kernel wrote that on its own).
      const size_t length = rng() % 2 ? s->length : cur.size();
      std::string img(length, '\0');
      for (size_t p = 0; p * POWER_PAGE < length; ++p)
        if (s->page_seq[p] != 0)
          std::memcpy(img.data() + p * POWER_PAGE, s->pages[p],
                      std::min<size_t>(POWER_PAGE, length - p * POWER_PAGE));
      // None, all, or each page with an even chance.
      const int choice = k == 0 ? 0 : k == 1 ? 2 : 1;
      size_t added = 0;
      for (size_t p : unsynced) {
        if (p * POWER_PAGE >= length) continue;
        if (choice == 0 || (choice == 1 && rng() % 2 == 0)) continue;
        std::memcpy(img.data() + p * POWER_PAGE, cur.data() + p * POWER_PAGE,
                    std::min<size_t>(POWER_PAGE, length - p * POWER_PAGE));
        ++added;
      }
      fs::remove_all(image_dir);
      fs::create_directories(image_dir);
      write_bytes(image, img);
      State found;
      const std::string metas = img.substr(0, 2 * POWER_PAGE);
      ASSERT_TRUE(dump(image, &found, &why))
          << "cycle " << c << " image " << k << " (" << added << " of "
          << unsynced.size() << " unsynced pages): " << why;
      const std::string bad = verify(start, reports, seeds, found);
      ASSERT_EQ(bad, "") << "cycle " << c << " image " << k << " (" << added
                         << " of " << unsynced.size() << " unsynced pages)";
      ++images;
      with_unsynced += added > 0;
      // The open took back a commit that had not reached the disk whole.
      taken_back += read_bytes(image).substr(0, 2 * POWER_PAGE) != metas;
    }
  }
  std::cout << "power-loss: " << cycles << " cycles (" << cuts
            << " cut at a sync), " << images << " images (" << with_unsynced
            << " with unsynced pages, " << taken_back
            << " with a commit taken back), " << reported
            << " changes reported done\n";
  EXPECT_GT(reported, 0u);
}

}  // namespace
}  // namespace kalvoio::mp
