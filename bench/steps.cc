// steps times the installer's own last steps on a real bundle, with its own code: the
// check that the stage still holds every entry unpacked, and the swap's renames and
// flushes, against the renames one after the other that a volume without the exchange
// gets, and against the order of renames and flushes before the exchange.
//   steps ZIP DIR RUNS
// ZIP is bundle.zip (already verified); DIR an empty folder on the volume to measure.
// It prints one line per step: "<name> <median seconds> <min> <max> <entries>".
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "config.h"
#include "fail.h"
#include "files.h"
#include "install.h"
#include "paths.h"
#include "platform.h"
#include "unpack.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Figure {
  std::vector<double> Seconds;
  void add(Clock::time_point from) {
    Seconds.push_back(std::chrono::duration<double>(Clock::now() - from).count());
  }
  void print(const char* name, std::size_t entries) {
    std::sort(Seconds.begin(), Seconds.end());
    std::printf("%s %.6f %.6f %.6f %zu\n", name, Seconds[Seconds.size() / 2], Seconds.front(),
                Seconds.back(), entries);
  }
};

void check(const vorn::Error& e) {
  if (e) throw vorn::Panic{*e};
}

void renamed(const std::string& from, const std::string& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0)
    throw vorn::Panic{"rename " + from + " " + to + " failed"};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: steps ZIP DIR RUNS\n");
    return 2;
  }
  const std::string zip = argv[1], dir = argv[2];
  const int runs = std::max(1, std::atoi(argv[3]));
  try {
    // Two bundles side by side, as the installer leaves them before its swap; the list
    // kept is that of the stage, unpacked last.
    const std::string stage = dir + "/.vorn-stage-1", other = dir + "/.vorn-stage-2";
    std::vector<vorn::Made> made;
    Figure unpacking, walk, exchange, pair, before;
    for (const std::string& d : {other, stage}) {
      check(vorn::mkdirs(d, 0700));
      vorn::File f;
      std::uint64_t size = 0;
      check(vorn::open(zip, &f));
      check(vorn::size(f, &size));
      made.clear();
      const auto t = Clock::now();
      vorn::unpack(f, size, d, vorn::kBundleName, &made);
      unpacking.add(t);
    }
    const std::string installed = dir + "/" + vorn::kBundleName;
    const std::string staged = stage + "/" + vorn::kBundleName;
    const std::string backup = installed + vorn::kBackupInfix + "0123456789abcdef0123456789abcdef";
    renamed(other + "/" + vorn::kBundleName, installed);
    check(vorn::flushdir(dir));

    for (int i = 0; i < runs; i++) {
      auto t = Clock::now();
      check(vorn::intact(made));
      walk.add(t);

      // The swap: the new version to the backup name, exchanged from there, the folder
      // flushed once.
      t = Clock::now();
      renamed(staged, backup);
      if (vorn::exchange(backup, installed) != 0) throw vorn::Panic{"exchange failed"};
      check(vorn::flushdir(dir));
      exchange.add(t);
      renamed(backup, staged);

      // Without the exchange: two renames, then both folders flushed.
      t = Clock::now();
      renamed(installed, backup);
      renamed(staged, installed);
      check(vorn::flushdir(dir));
      check(vorn::flushdir(stage));
      pair.add(t);
      renamed(installed, staged);
      renamed(backup, installed);

      // As before the exchange: each rename flushed in both folders at once.
      t = Clock::now();
      renamed(installed, backup);
      check(vorn::flushdir(dir));
      renamed(staged, installed);
      check(vorn::flushdir(dir));
      check(vorn::flushdir(stage));
      before.add(t);
      renamed(installed, staged);
      renamed(backup, installed);
      check(vorn::flushdir(dir));
    }
    unpacking.print("unpack", made.size());
    walk.print("check", made.size());
    exchange.print("exchange", made.size());
    pair.print("renames", made.size());
    before.print("before", made.size());
  } catch (const vorn::Panic& p) {
    std::fprintf(stderr, "steps: %s\n", p.Message.c_str());
    return 1;
  }
  return 0;
}
