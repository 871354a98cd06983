// Writes a complete sample installation at data version 1.10 A11 into a directory: the
// configuration, users, message bases with their own directories, lastread and scan files, file
// bases with their file lists and scan files, both group files, themes, servers and events.
// The same seed gives the same bytes. Every record starts as seeded noise, the stale bytes a
// long-used installation holds, and its fields are then written at their offsets.
//
//   make_sample DIR [--preset small|large] [--seed N] [--users N] [--mbases N] [--fbases N]
//               [--files N] [--counts]
//   make_sample --help
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/le.h"

namespace {

using upgrade::PutLE16;
using upgrade::PutLE32;
using upgrade::PutLEI32;
using Buffer = std::vector<uint8_t>;

// SplitMix64: small, fast, and the same sequence on every machine.
class Rng {
 public:
  // The seed is the whole starting state, so two generators built from the same seed give the same
  // sequence.
  explicit Rng(uint64_t seed) : state_(seed) {}
  uint64_t Next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Takes the remainder of a 64-bit draw, so the result runs from 0 to n - 1. n must not be 0,
  // which would divide by zero; callers that pass a count have to rule that out first.
  uint32_t Below(uint32_t n) { return static_cast<uint32_t>(Next() % n); }
  bool OneIn(uint32_t n) { return Below(n) == 0; }
  uint8_t Byte() { return static_cast<uint8_t>(Next()); }
  // Uses one draw for each 8 bytes and one more for a shorter tail: the 5282 bytes of farlon.dat
  // take 660 whole draws and a 661st of which 2 bytes are used. The buffer length therefore
  // decides where the sequence stands afterwards.
  void Fill(uint8_t* p, size_t n) {
    while (n >= 8) {
      uint64_t v = Next();
      std::memcpy(p, &v, 8);  // noise: byte order does not matter
      p += 8;
      n -= 8;
    }
    if (n > 0) {
      uint64_t v = Next();
      std::memcpy(p, &v, n);
    }
  }

 private:
  uint64_t state_;
};

// The initial values are the small preset. Groups, themes, servers and events have no option of
// their own and change only with the preset.
struct Options {
  std::string dir;
  uint64_t seed = 1;
  uint32_t users = 12;
  uint32_t mbases = 4;
  uint32_t fbases = 3;
  uint32_t files = 10;  // list records per file base
  uint32_t groups = 3;
  uint32_t themes = 2;
  uint32_t servers = 3;
  uint32_t events = 3;
  bool counts = false;  // a second line of NAME=VALUE counts, for scripts
};

constexpr const char* kSynopsis =
    "Usage: make_sample DIR [--preset small|large] [--seed N] [--users N] [--mbases N]\n"
    "                   [--fbases N] [--files N] [--counts]\n";

constexpr const char* kOptions =
    "\n"
    "Writes a sample installation at data version 1.10 A11 into DIR (created when missing):\n"
    "farlon.dat, users, message bases with their lastread and scan files, file bases with\n"
    "their file lists and scan files, groups, themes, servers and events.\n"
    "\n"
    "  --preset small  a handful of each (the default)\n"
    "  --preset large  20,000 users, 300 message bases, 300 file bases of 2,000 files\n"
    "  --seed N        the seed of every byte (default 1): the same seed and DIR give the\n"
    "                  same bytes\n"
    "  --users N       the number of users, in place of the preset's\n"
    "  --mbases N      the number of message bases\n"
    "  --fbases N      the number of file bases\n"
    "  --files N       the number of files listed in each file base\n"
    "  --counts        after the summary, one line of counts for scripts:\n"
    "                  users=N passwords=N files=N bytes=N\n"
    "  -h, --help      show this text\n"
    "\n"
    "Exit status: 0 written, 1 a file or directory could not be written, 2 a wrong argument.\n";

// A file or directory that cannot be written.
[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "make_sample: %s\n", why.c_str());
  std::exit(1);
}

// A wrong argument: nothing was written.
[[noreturn]] void Usage(const std::string& why) {
  std::fprintf(stderr, "make_sample: %s\n%sRun make_sample --help for the options.\n", why.c_str(),
               kSynopsis);
  std::exit(2);
}

// A string field: length byte and characters (cut to the capacity); the bytes behind keep
// their noise.
void PutText(uint8_t* rec, uint32_t offset, uint32_t cap, std::string_view text) {
  // A field takes cap + 1 bytes: the path at offset 17 with capacity 80 fills 17 to 97, and the
  // next one starts at 98. Nothing here checks the record's end, so the offset and capacity passed
  // in must fit the record. A capacity above 255 would not fit the length byte.
  size_t len = std::min<size_t>(text.size(), cap);
  rec[offset] = static_cast<uint8_t>(len);
  std::memcpy(rec + offset + 1, text.data(), len);
}

// A path in one of the formats' 80-character path fields: a longer one would be cut, and the
// sample would name folders that do not exist.
void CheckPath(const std::string& path) {
  // Exactly 80 characters still pass, since the length byte lies outside the capacity.
  if (path.size() > 80) Fail("path longer than 80 characters: " + path + " (choose a shorter DIR)");
}

void PutPath(uint8_t* rec, uint32_t offset, const std::string& path) {
  // Must come before PutText, which cuts a longer text silently.
  CheckPath(path);
  PutText(rec, offset, 80, path);
}

constexpr const char* kWords[] = {"amber",   "bridge",  "copper",  "delta",   "ember",   "falcon",
                                  "garnet",  "harbor",  "indigo",  "juniper", "kestrel", "lantern",
                                  "meadow",  "nimbus",  "orchard", "pewter",  "quartz",  "raven",
                                  "saffron", "thistle", "umber",   "velvet",  "willow",  "zephyr"};

// One draw per word, joined by single spaces; a count of 0 gives an empty string. The longest
// words have 7 letters, so seven words reach at most 55 characters and PutText may cut them in a
// shorter field.
std::string Words(Rng& rng, uint32_t count) {
  std::string s;
  for (uint32_t i = 0; i < count; ++i) {
    if (i > 0) s += ' ';
    s += kWords[rng.Below(std::size(kWords))];
  }
  return s;
}

std::string Capitalized(std::string s) {
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

// A DOS packed date-time between 1995 and 2024.
uint32_t DosDate(Rng& rng) {
  // The year counts from 1980, so 15 to 44 stand for 1995 to 2024. Days stop at 28 so that the
  // date exists in every month.
  uint32_t year = 15 + rng.Below(30), month = 1 + rng.Below(12), day = 1 + rng.Below(28);
  uint32_t hour = rng.Below(24), minute = rng.Below(60), half_seconds = rng.Below(30);
  // The fields do not overlap, so OR joins them: 1 January 1995 at midnight is 15 << 25 | 1 << 21
  // | 1 << 16, which is 0x1E210000.
  return year << 25 | month << 21 | day << 16 | hour << 11 | minute << 5 | half_seconds;
}

// A date string MM/DD/YY; one in eight is one the conversion must reject or treat specially.
std::string DateString(Rng& rng) {
  if (rng.OneIn(8)) {
    // None of these is longer than 8 characters, so the 8-character date fields store them uncut.
    static constexpr const char* kOdd[] = {"00/00/00", "",         "13/13/13", "12/00/99",
                                           "02/30/99", " 1/ 5/99", "1/5/99",   "12/31"};
    return kOdd[rng.Below(std::size(kOdd))];
  }
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02u/%02u/%02u", 1 + rng.Below(12), 1 + rng.Below(28),
                rng.Below(100));
  return buf;
}

// Builds each file in memory and writes it whole. All methods draw from the one rng_, so the order
// of the calls and of the draws within them is part of the output: one draw added, removed or
// moved changes the random bytes that follow it, in later files too.
class Writer {
 public:
  explicit Writer(const Options& o) : o_(o), rng_(o.seed) {}

  void Run();

 private:
  // Returns count records already full of noise, so a byte that no caller writes stays noise
  // rather than zero. A count of 0 gives an empty buffer.
  Buffer Records(uint32_t count, uint32_t size) {
    // The product is formed in size_t because 32 bits are too few for large counts: 100,000,000
    // users of 1536 bytes would overflow.
    Buffer b(size_t{count} * size);
    rng_.Fill(b.data(), b.size());
    return b;
  }
  // Replaces an existing file of that name. An empty buffer still creates a file, of zero length,
  // so a count of 0 leaves an empty list rather than none.
  void Save(const std::string& path, const Buffer& b) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) Fail("cannot create " + path);
    if (!b.empty() && std::fwrite(b.data(), 1, b.size(), f) != b.size())
      Fail("cannot write " + path);
    // Buffered bytes may reach the disk only here, so a full disk can first show as a failed
    // close. The totals below count only files that got past this check.
    if (std::fclose(f) != 0) Fail("cannot write " + path);
    bytes_ += b.size();
    ++files_;
  }
  void MakeDirectory(const std::string& path) {
    std::error_code ec;
    // A directory that already exists is not an error, so the tool can write into the same DIR
    // again. The error_code form reports a failure here instead of throwing.
    std::filesystem::create_directories(path, ec);
    if (ec) Fail("cannot create directory " + path + ": " + ec.message());
  }

  void Config();
  void Users();
  void MessageBases();
  void FileBases();
  void Groups(const std::string& name);
  void Themes();
  void Servers();
  void Events();

  // A reference, not a copy: the Options must outlive the Writer.
  const Options& o_;
  Rng rng_;
  // Both end in a slash, and paths are built by plain concatenation that relies on it.
  std::string root_, data_;
  // Counted while the users are written and printed by Run, since the number depends on the draws.
  uint32_t passwords_ = 0;
  uint64_t bytes_ = 0, files_ = 0;
};

void Writer::Run() {
  root_ = o_.dir;
  data_ = root_ + "data/";
  // Stops a DIR that is far too long before any file is written; root_ is shorter than data_ and
  // so is covered too. PutPath checks the longer paths as it stores them. While base numbers have
  // four digits these add at most 13 characters, as in "files/fb0001/", so a root_ of up to 67
  // characters fits everywhere.
  CheckPath(data_);
  MakeDirectory(data_);
  Config();
  Users();
  MessageBases();
  FileBases();
  Groups("groups_g.dat");
  // The generator has moved on since the first call, so the two group files hold different text.
  Groups("groups_f.dat");
  Themes();
  Servers();
  Events();
  // Reached only when every file was written, because Fail ends the program at the first error.
  std::printf(
      "%s: %u users (%u with a password), %u message bases, %u file bases of %u files, "
      "%llu files, %llu bytes\n",
      root_.c_str(), o_.users, passwords_, o_.mbases, o_.fbases, o_.files,
      static_cast<unsigned long long>(files_), static_cast<unsigned long long>(bytes_));
  if (o_.counts) {
    std::printf("users=%u passwords=%u files=%llu bytes=%llu\n", o_.users, passwords_,
                static_cast<unsigned long long>(files_), static_cast<unsigned long long>(bytes_));
  }
}

// farlon.dat: the 5282-byte configuration record.
void Writer::Config() {
  Buffer b = Records(1, 5282);
  uint8_t* r = b.data();
  // The text is exactly 8 characters long and fills the field, leaving no noise behind it.
  PutText(r, 0, 8, "1.10 A11");
  PutPath(r, 17, root_);  // SystemPath
  PutPath(r, 98, data_);  // DataPath
  PutText(r, 503, 80, "Farlon sample board, " + Words(rng_, 3));
  Save(root_ + "farlon.dat", b);
}

// users.dat: 1536-byte records of the 1.10 layout.
void Writer::Users() {
  Buffer b = Records(o_.users, 1536);
  for (uint32_t k = 0; k < o_.users; ++k) {
    uint8_t* r = b.data() + size_t{k} * 1536;
    // Permanent indexes are unique and differ from the record numbers.
    PutLEI32(r + 0, static_cast<int32_t>(100 + 3 * k + rng_.Below(3)));
    const std::string name = Capitalized(Words(rng_, 1)) + " " + Capitalized(Words(rng_, 1));
    PutText(r, 8, 30, name);
    // The words hold no digits, so the record number at the end makes this text different for
    // every user.
    PutText(r, 39, 30, Words(rng_, 1) + std::to_string(k + 1));
    if (rng_.OneIn(4)) {
      // Only the length byte becomes 0; the 15 bytes behind it stay noise. A reader has to go by
      // the length to see that there is no password.
      PutText(r, 70, 15, "");
    } else {
      PutText(r, 70, 15, Words(rng_, 1) + std::to_string(rng_.Below(1000)));
      ++passwords_;
    }
    PutText(r, 86, 30, Words(rng_, 2));
    PutText(r, 117, 25,
            std::to_string(rng_.Below(9999)) + " " + Capitalized(Words(rng_, 1)) + " St");
    PutText(r, 143, 9, std::to_string(10000 + rng_.Below(89999)));
    PutText(r, 153, 15, "555-" + std::to_string(1000 + rng_.Below(8999)));
    PutText(r, 169, 15, "555-" + std::to_string(1000 + rng_.Below(8999)));
    PutText(r, 190, 60, Words(rng_, 6));
    // Ten fields of 61 bytes from 251 to 860, directly before the field at 861. About two thirds
    // are empty.
    for (uint32_t e = 0; e < 10; ++e)
      PutText(r, 251 + 61 * e, 60, rng_.OneIn(3) ? Words(rng_, 4) : "");
    PutText(r, 861, 30, Words(rng_, 2));
    PutText(r, 892, 20, Words(rng_, 2));
    PutText(r, 923, 8, DateString(rng_));
    PutText(r, 933, 8, DateString(rng_));
    PutText(r, 942, 20, Words(rng_, 1));
    PutText(r, 963, 4, std::to_string(rng_.Below(9999)));
    PutText(r, 972, 20, Words(rng_, 3));
    PutText(r, 993, 50, Words(rng_, 7));
    // One in ten holds 0 in place of a packed date, so a reader meets both cases.
    PutLE32(r + 1044, rng_.OneIn(10) ? 0 : DosDate(rng_));
    PutLE32(r + 1048, rng_.OneIn(10) ? 0 : DosDate(rng_));
  }
  Save(data_ + "users.dat", b);
}

// mbases.dat (640-byte records), each base with its own directory holding its lastread file
// (16-byte records) and its scan file (2-byte records).
void Writer::MessageBases() {
  Buffer bases = Records(o_.mbases, 640);
  for (uint32_t k = 0; k < o_.mbases; ++k) {
    uint8_t* r = bases.data() + size_t{k} * 640;
    char file_name[16];
    // Pads to four digits, as in mb0001, and grows beyond 9999. The largest count Parse accepts
    // has nine digits, which still fits the buffer.
    std::snprintf(file_name, sizeof file_name, "mb%04u", k + 1);
    const std::string path = root_ + "msgs/" + file_name + "/";
    MakeDirectory(path);
    PutText(r, 0, 40, Capitalized(Words(rng_, 3)));
    PutText(r, 41, 13, Words(rng_, 1));
    PutText(r, 55, 60, Words(rng_, 5));
    PutText(r, 116, 40, file_name);
    PutPath(r, 157, path);
    for (uint32_t off : {242u, 273u, 304u, 335u, 366u}) PutText(r, off, 30, Words(rng_, 2));
    PutText(r, 434, 50, Words(rng_, 4));
    const uint8_t scan1 = static_cast<uint8_t>(rng_.Below(3));
    const uint8_t scan2 = static_cast<uint8_t>(rng_.Below(3));
    r[485] = scan1;  // DefaultScan1
    r[486] = scan2;  // DefaultScan2
    // One in five gets 65535, the largest 16-bit value; the others lie between 0 and 4999.
    PutLE16(r + 487, rng_.OneIn(5) ? 65535 : static_cast<uint16_t>(rng_.Below(5000)));
    for (uint32_t off : {491u, 512u, 533u}) PutText(r, off, 20, Words(rng_, 1));
    PutLE16(r + 554, static_cast<uint16_t>(k + 1));
    PutLE32(r + 560, DosDate(rng_));
    PutText(r, 564, 40, Words(rng_, 3));

    const std::string base = path + file_name;
    // The first base always gets its file, so any sample with a message base has one to read.
    // About one in ten of the others goes without, which gives a reader the case of an absent
    // file.
    if (k == 0 || !rng_.OneIn(10)) {
      // Lastread records name their user by record number; a few name none that exists.
      const uint32_t count = o_.users == 0 ? 0 : 1 + rng_.Below(o_.users);
      Buffer jlr = Records(count, 16);
      for (uint32_t i = 0; i < count; ++i) {
        uint8_t* l = jlr.data() + size_t{i} * 16;
        // Users are drawn independently for each record, so one user may appear several times and
        // another not at all.
        int32_t user = static_cast<int32_t>(1 + rng_.Below(o_.users));
        // Valid numbers run from 1 to o_.users, so 0 and o_.users + 1 lie just outside at either
        // end.
        if (rng_.OneIn(50)) user = rng_.OneIn(2) ? 0 : static_cast<int32_t>(o_.users + 1);
        // The four bytes before this field keep their noise.
        PutLEI32(l + 4, user);
        PutLE32(l + 8, rng_.Below(5000));
        PutLE32(l + 12, rng_.Below(5000));
      }
      Save(base + ".jlr", jlr);
    }
    if (k == 0 || !rng_.OneIn(10)) {
      // Usually one record per user; some files end early, as for users added later.
      const uint32_t count = rng_.OneIn(5) ? o_.users * 3 / 4 : o_.users;
      // Needs no noise from Records, because the loop writes every byte.
      Buffer scn(size_t{count} * 2);
      for (uint32_t i = 0; i < count * 2; ++i) scn[i] = static_cast<uint8_t>(rng_.Below(3));
      Save(base + ".scn", scn);
    }
  }
  // Saved after the loop, when every base has filled its record.
  Save(data_ + "mbases.dat", bases);
}

// fbases.dat (495-byte records); each base's file list (121-byte records) and scan file (5-byte
// records) lie in the data directory.
void Writer::FileBases() {
  Buffer bases = Records(o_.fbases, 495);
  static constexpr const char* kExtensions[] = {".zip", ".ZIP", ".txt", ".Exe", ".lzh", ".arj"};
  for (uint32_t k = 0; k < o_.fbases; ++k) {
    uint8_t* r = bases.data() + size_t{k} * 495;
    char file_name[16];
    std::snprintf(file_name, sizeof file_name, "fb%04u", k + 1);
    PutLE16(r + 0, static_cast<uint16_t>(k + 1));
    PutText(r, 2, 40, Capitalized(Words(rng_, 3)));
    PutText(r, 43, 60, Words(rng_, 5));
    PutText(r, 104, 40, file_name);
    PutText(r, 145, 20, Words(rng_, 1));
    PutText(r, 166, 20, Words(rng_, 1));
    // Six fields of 31 bytes, at 187, 218 and so on to 342. The last ends at 372, right before the
    // path at 373.
    for (uint32_t off = 187; off <= 342; off += 31) PutText(r, off, 30, Words(rng_, 2));
    PutPath(r, 373, root_ + "files/" + file_name + "/");
    r[454] = static_cast<uint8_t>(rng_.Below(3));  // DefaultScan
    PutLE32(r + 459, DosDate(rng_));
    PutText(r, 464, 30, Words(rng_, 2));

    const std::string base = data_ + file_name;
    Buffer dir = Records(o_.files, 121);
    for (uint32_t i = 0; i < o_.files; ++i) {
      uint8_t* f = dir.data() + size_t{i} * 121;
      // At most five letters, then the record number, then the extension, as in harbo12.zip. The
      // number differs in every record, so no two names in a list are equal, even when case is
      // ignored.
      std::string name = Words(rng_, 1).substr(0, 5) + std::to_string(i + 1) +
                         kExtensions[rng_.Below(std::size(kExtensions))];
      // Half the names become all capitals, extension included; the rest keep lower-case letters
      // with the extension as listed. A reader that compares names thus meets mixed case.
      if (rng_.OneIn(2)) {
        for (char& c : name) {
          if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        }
      }
      // The only field written; the other 80 bytes of the record stay noise.
      PutText(f, 0, 40, name);
    }
    Save(base + ".dir", dir);
    if (k == 0 || !rng_.OneIn(10)) {
      // One file in five covers only the first half of the users, 6 of 12.
      const uint32_t count = rng_.OneIn(5) ? o_.users / 2 : o_.users;
      Buffer scn(size_t{count} * 5);
      for (uint32_t i = 0; i < count; ++i) {
        // Each record is one scan byte from 0 to 2 and then a four-byte packed date, which starts
        // at an offset that need not be aligned.
        scn[size_t{i} * 5] = static_cast<uint8_t>(rng_.Below(3));
        PutLE32(scn.data() + size_t{i} * 5 + 1, DosDate(rng_));
      }
      Save(base + ".scn", scn);
    }
  }
  Save(data_ + "fbases.dat", bases);
}

// A group file: 63-byte records.
void Writer::Groups(const std::string& name) {
  Buffer b = Records(o_.groups, 63);
  for (uint32_t k = 0; k < o_.groups; ++k) {
    uint8_t* r = b.data() + size_t{k} * 63;
    PutText(r, 0, 30, Capitalized(Words(rng_, 2)));
    PutText(r, 31, 30, Words(rng_, 3));
    // The last byte of the 63-byte record, either 0 or 1.
    r[62] = static_cast<uint8_t>(rng_.Below(2));
  }
  Save(data_ + name, b);
}

// theme.dat: 768-byte records.
void Writer::Themes() {
  Buffer b = Records(o_.themes, 768);
  for (uint32_t k = 0; k < o_.themes; ++k) {
    uint8_t* r = b.data() + size_t{k} * 768;
    PutLEI32(r + 0, static_cast<int32_t>(k + 1));
    PutText(r, 4, 20, Capitalized(Words(rng_, 1)));
    PutText(r, 25, 40, Words(rng_, 4));
    // Four path fields of 81 bytes each, one directly behind the other. Each draws its own word,
    // so they usually name different directories.
    for (uint32_t off : {66u, 147u, 228u, 309u})
      PutPath(r, off, root_ + "text/" + Words(rng_, 1) + "/");
  }
  Save(data_ + "theme.dat", b);
}

// servers.dat: 128-byte records.
void Writer::Servers() {
  Buffer b = Records(o_.servers, 128);
  static constexpr const char* kKinds[] = {"telnet", "ftp", "http", "nntp", "binkp", "pop3"};
  for (uint32_t k = 0; k < o_.servers; ++k) {
    uint8_t* r = b.data() + size_t{k} * 128;
    r[0] = static_cast<uint8_t>(rng_.Below(2));
    // The kinds repeat after six, so with the eight servers of the large preset the seventh is
    // telnet again.
    PutText(r, 1, 19, std::string(kKinds[k % std::size(kKinds)]) + " server");
    PutText(r, 21, 39, Words(rng_, 3));
    r[61] = static_cast<uint8_t>(rng_.Below(2));
    PutLE32(r + 62, 0);  // listen on every interface
    // The longest kind, telnet, fills the 6 characters exactly and ends right before the port at
    // 73.
    PutText(r, 66, 6, kKinds[k % std::size(kKinds)]);
    // Counts up from 23, so servers of the same kind still get different ports.
    PutLE16(r + 73, static_cast<uint16_t>(23 + k));  // port
    PutLE16(r + 75, static_cast<uint16_t>(1 + rng_.Below(64)));
  }
  Save(data_ + "servers.dat", b);
}

// event.dat: 412-byte records.
void Writer::Events() {
  Buffer b = Records(o_.events, 412);
  for (uint32_t k = 0; k < o_.events; ++k) {
    uint8_t* r = b.data() + size_t{k} * 412;
    r[0] = static_cast<uint8_t>(rng_.Below(2));
    PutText(r, 1, 40, Capitalized(Words(rng_, 2)) + " event");
    r[42] = static_cast<uint8_t>(rng_.Below(4));
    PutLE16(r + 43, static_cast<uint16_t>(rng_.Below(1440)));
    // Seven separate bytes, 45 to 51, each 0 or 1; the text field at 52 follows directly.
    for (uint32_t d = 0; d < 7; ++d) r[45 + d] = static_cast<uint8_t>(rng_.Below(2));
    PutText(r, 52, 160, "maint " + Words(rng_, 3));
    // One in three is empty, so a reader also meets events without this text.
    PutText(r, 213, 160, rng_.OneIn(3) ? "" : "run " + Words(rng_, 2));
  }
  Save(data_ + "event.dat", b);
}

uint32_t Number(std::string_view option, const char* text) {
  char* end = nullptr;
  unsigned long long v = std::strtoull(text, &end, 10);
  // Rejects an empty text, trailing characters such as "12x", and a minus sign, which strtoull
  // would accept and wrap around. A number too large for strtoull comes back as its maximum and
  // fails the upper limit, which also keeps the cast to 32 bits exact.
  if (end == text || *end != '\0' || text[0] == '-' || v > 100000000ull)
    Usage(std::string(option) + " takes a count from 0 to 100000000, not '" + text + "'");
  return static_cast<uint32_t>(v);
}

// Checks all arguments before it touches the disk, so that exit status 2 means nothing was
// written. It then returns Options whose dir exists, is absolute and ends in a slash.
Options Parse(int argc, char** argv) {
  Options o;
  std::string preset = "small";
  // -1 means not given, which keeps an explicit 0 apart from a missing option.
  long long users = -1, mbases = -1, fbases = -1, files = -1;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // Takes the next argument whatever it looks like and moves i past it, so the loop does not
    // read it again. In "--users --counts" the second word becomes the value, and Number rejects
    // it.
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) Usage(std::string(a) + " needs a value");
      return argv[++i];
    };
    if (a == "-h" || a == "--help") {
      std::printf("%s%s", kSynopsis, kOptions);
      // Ends at once, so arguments after the help option are not checked.
      std::exit(0);
    } else if (a == "--preset") {
      preset = value();
    } else if (a == "--seed") {
      const char* v = value();
      char* end = nullptr;
      o.seed = std::strtoull(v, &end, 10);
      if (end == v || *end != '\0' || v[0] == '-')
        Usage(std::string("--seed takes a number, not '") + v + "'");
    } else if (a == "--users") {
      users = Number(a, value());
    } else if (a == "--mbases") {
      mbases = Number(a, value());
    } else if (a == "--fbases") {
      fbases = Number(a, value());
    } else if (a == "--files") {
      files = Number(a, value());
    } else if (a == "--counts") {
      o.counts = true;
    } else if (!a.empty() && a[0] == '-') {
      Usage("unknown option " + std::string(a));
    } else if (!o.dir.empty()) {
      Usage("one DIR only, not '" + o.dir + "' and '" + std::string(a) + "'");
    } else if (a.empty()) {
      Usage("DIR is empty");
    } else {
      o.dir = std::string(a);
    }
  }
  if (o.dir.empty()) Usage("name the DIR to write");
  // Applied after the loop, and before the single counts below, so the order on the command line
  // does not matter: "--users 5 --preset large" gives 5 users and 300 message bases.
  if (preset == "large") {
    o.users = 20000;
    o.mbases = 300;
    o.fbases = 300;
    o.files = 2000;
    o.groups = 20;
    o.themes = 4;
    o.servers = 8;
    o.events = 12;
  } else if (preset != "small") {
    Usage("--preset is small or large, not '" + preset + "'");
  }
  if (users >= 0) o.users = static_cast<uint32_t>(users);
  if (mbases >= 0) o.mbases = static_cast<uint32_t>(mbases);
  if (fbases >= 0) o.fbases = static_cast<uint32_t>(fbases);
  if (files >= 0) o.files = static_cast<uint32_t>(files);

  std::error_code ec;
  // Must come before canonical, which fails on a path that does not exist.
  std::filesystem::create_directories(o.dir, ec);
  if (ec) Fail("cannot create directory " + o.dir + ": " + ec.message());
  // Makes the path absolute and resolves links. This form is stored in the records, so the
  // 80-character limit applies to it and not to DIR as typed.
  o.dir = std::filesystem::canonical(o.dir, ec).string();
  if (ec) Fail("cannot resolve " + o.dir + ": " + ec.message());
  // The root directory already ends in a slash and must not get a second one.
  if (o.dir.back() != '/') o.dir += '/';
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  // Named rather than passed as a temporary, because the Writer keeps a reference to it throughout
  // Run.
  const Options options = Parse(argc, argv);
  Writer(options).Run();
  return 0;
}
