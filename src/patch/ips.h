// IPS and BPS patches: their readers, the pieces their writers are made of, and BPS's CRC-32.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The CRC-32 of zlib (reflected, polynomial 0xEDB88320), continued from crc over n more bytes;
// a first call passes 0.
uint32_t crc32of(uint32_t crc, const void *p, size_t n);

// What a patch is, by its first bytes: "PATCH" or "BPS1".
enum patchkind { PK_NONE, PK_IPS, PK_BPS };
patchkind patchkindof(const unsigned char *p, size_t n);

constexpr uint32_t IPSLIMIT = 1u << 24;   // an IPS offset has 3 bytes: it lies below 16 MiB
constexpr uint32_t IPSEOF = 0x454F46;     // the offset whose bytes read as the end mark "EOF"
constexpr uint32_t IPSMAXRECORD = 0xFFFF; // the most bytes one IPS record holds

// One IPS record as the patch holds it.
struct ipsrecord {
  uint32_t at = 0;  // the first offset it writes
  uint32_t len = 0; // the bytes it writes
  size_t data = 0;  // where its bytes start in the patch; a run's one byte
  bool run = false; // a run: the byte at data, len times
};

// Reads the IPS patch p of n bytes for a file of filesize bytes into its records, in patch
// order. Returns "" when octamend can apply it in place, else why not, naming the record by its
// number (from 1) and its offset.
std::string readips(const unsigned char *p, size_t n, uint64_t filesize,
                    std::vector<ipsrecord> &records);

// The header and the end of a BPS patch.
struct bpsinfo {
  uint64_t source = 0; // size of the source
  uint64_t target = 0; // size of the target
  uint64_t meta = 0;   // bytes of metadata
  size_t actions = 0;  // where the first action starts in the patch
  size_t footer = 0;   // where the three CRCs start: 12 bytes before the end
  uint32_t sourcecrc = 0, targetcrc = 0, patchcrc = 0;
  uint64_t count = 0; // actions, once buildbps has read them
};

// Reads the header and the CRCs of the BPS patch p of n bytes; "" or why it cannot be read.
std::string readbpsheader(const unsigned char *p, size_t n, bpsinfo &b);

// Runs the actions of the BPS patch p, whose header b describes, building the target (b.target
// bytes at tgt) from the source (b.source bytes at src); counts them in b.count. Returns "" when
// every action stays within both and they make the whole target, else why not, naming the
// action by its number (from 1) and the target offset it writes at. Checks no CRC.
std::string buildbps(const unsigned char *p, bpsinfo &b, const unsigned char *src,
                     unsigned char *tgt);

// Appends n as a BPS number.
void appendbpsnumber(std::string &out, uint64_t n);
// Appends a BPS action's command number: cmd (0 source read, 1 target read, ...) of len >= 1
// bytes.
void appendbpsaction(std::string &out, unsigned cmd, uint64_t len);
// Appends v as 4 bytes, least significant first.
void appendle32(std::string &out, uint32_t v);
// Appends an IPS record writing the n bytes b at offset at: at < IPSLIMIT, at != IPSEOF,
// 1 <= n <= IPSMAXRECORD.
void appendipsrecord(std::string &out, uint32_t at, const unsigned char *b, size_t n);
