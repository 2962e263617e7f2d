// The journal's lines: NAME=VALUE for a value, NAME alone for a name neither side holds, and
// first =ENTRY ENTRY... for the participants. The map takes no empty name, no '=' in a name and no
// line break in a name or a value, so a line is never ambiguous.
#include "bridge/AgreedFile.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sstream>

namespace bridge {
namespace {

// FNV-1a: a file name that stays the same from one run to the next.
std::string fingerprint(const std::string &text) {
  std::uint64_t hash = 14695981039346656037ull;
  for (const char byte : text) {
    hash ^= static_cast<unsigned char>(byte);
    hash *= 1099511628211ull;
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
  return hex;
}

void writeLine(std::FILE *out, const std::string &name, const std::optional<std::string> &value) {
  std::fputs(name.c_str(), out);
  if (value) {
    std::fputc('=', out);
    std::fwrite(value->data(), 1, value->size(), out);
  }
  std::fputc('\n', out);
}

} // namespace

AgreedFile::AgreedFile(const std::string &directory, const std::string &map,
                       const std::string &target, std::function<void(const std::string &)> log)
    : path_(directory.empty()
                ? std::string()
                : directory + "/bridge-" + fingerprint(map + '\n' + target) + ".agreed"),
      log_(std::move(log)) {}

AgreedFile::~AgreedFile() {
  if (out_)
    std::fclose(out_);
}

std::optional<Variables> AgreedFile::load() {
  if (path_.empty())
    return std::nullopt;
  std::FILE *in = std::fopen(path_.c_str(), "rb");
  if (!in)
    in = std::fopen((path_ + ".new").c_str(), "rb");
  if (!in)
    return std::nullopt;
  Variables known;
  std::string line;
  for (int c; (c = std::fgetc(in)) != EOF;) {
    if (c != '\n') {
      line.push_back(static_cast<char>(c));
      continue;
    }
    const std::size_t equals = line.find('=');
    if (equals == 0) {
      participants_.clear();
      std::istringstream entries(line.substr(1));
      for (std::string entry; entries >> entry;)
        participants_.push_back(entry);
    } else if (equals == std::string::npos)
      known.erase(line);
    else
      known[line.substr(0, equals)] = line.substr(equals + 1);
    line.clear();
  }
  std::fclose(in); // a last line without its line break was cut by a kill: left out
  state_ = known;
  return known;
}

void AgreedFile::agreed(const std::string &name, const std::optional<std::string> &value) {
  if (path_.empty() || gaveUp_)
    return;
  if (value)
    state_[name] = *value;
  else
    state_.erase(name);
  if (!out_ || lines_ > 2 * state_.size() + 1024)
    return rewrite();
  writeLine(out_, name, value);
  ++lines_;
  // Out of this process at once: a kill must not take the line with it.
  if (std::fflush(out_) != 0)
    failed("write");
}

void AgreedFile::setParticipants(std::vector<std::string> entries) {
  if (path_.empty() || gaveUp_ || entries == participants_)
    return;
  participants_ = std::move(entries);
  rewrite();
}

void AgreedFile::agreedAll(const Variables &variables) {
  if (path_.empty() || gaveUp_)
    return;
  state_ = variables;
  rewrite();
}

void AgreedFile::rewrite() {
  if (out_)
    std::fclose(out_);
  const std::string fresh = path_ + ".new";
  out_ = std::fopen(fresh.c_str(), "wb");
  if (!out_)
    return failed("create");
  std::string entries = "=";
  for (const std::string &entry : participants_)
    entries += entry + " ";
  std::fputs((entries + "\n").c_str(), out_);
  for (const auto &[name, value] : state_)
    writeLine(out_, name, value);
  lines_ = state_.size();
  const bool written = std::fclose(out_) == 0;
  out_ = nullptr;
  if (!written)
    return failed("write");
  // The new file takes the old one's place whole: a kill meanwhile leaves one or the other
  // (where rename replaces no file, the old one goes first, and load() reads the new one).
  if (std::rename(fresh.c_str(), path_.c_str()) != 0 &&
      (std::remove(path_.c_str()), std::rename(fresh.c_str(), path_.c_str()) != 0))
    return failed("rename");
  out_ = std::fopen(path_.c_str(), "ab");
  if (!out_)
    failed("open");
}

void AgreedFile::failed(const std::string &what) {
  const std::string why = std::strerror(errno);
  if (out_)
    std::fclose(out_);
  out_ = nullptr;
  if (log_)
    log_("cannot " + what + " " + path_ + " (" + why + "): a restarted bridge will take the " +
         "hash's values over what was written here while it was down");
  gaveUp_ = true;
}

} // namespace bridge
