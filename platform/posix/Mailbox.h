// A window's mailbox on POSIX: a shared file that posters map and push records into with atomic
// operations only, and that the owning thread drains into its queue without a system call. Every
// field is read as hostile: indices are masked, states checked, loops bounded, so that any bytes
// written into the file by another process can neither crash nor hang the owner or a poster.
// Private to the POSIX backend; exported only for its own tests and fuzzers.
#pragma once

#include "platform/Export.h"
#include "platform/MessageLoop.h"

#include <cstddef>
#include <cstdint>
#include <deque>

namespace platform::posix {

constexpr std::uint32_t kMailboxMagic = 0x51424F58;
constexpr std::uint32_t kMailboxVersion = 2;
constexpr std::uint32_t kRingSlots = 1024;     // a power of two
constexpr std::uint32_t kPendingEntries = 256; // a power of two
constexpr std::uint32_t kOverflowMarks = 16;   // message numbers marked at once

// Fixed-width fields only, so that the file means the same to every process that maps it. Words
// that more than one process changes sit on cache lines of their own.
struct MailboxHeader {
  std::uint32_t magic;
  std::uint32_t version;
  std::uint32_t ownerPid;
  std::uint32_t handle;
  std::uint32_t ringSlots;
  std::uint32_t pendingEntries;
  std::uint32_t closed; // set by the owner when the window is destroyed
  std::uint32_t reserved;
  alignas(64) std::uint32_t armed;      // the owner is about to sleep, or sleeps: ring the doorbell
  alignas(64) std::uint64_t tail;       // where posters reserve next; only a hint, slots decide
  alignas(64) std::uint32_t overflowed; // a mark was set since the owner last looked at them
};

// One message. `word` is (lap << 32 | state << 30 | poster pid): a slot is free for the position
// lap * kRingSlots + index, claimed by a poster that is writing it, or published.
struct alignas(64) MailboxSlot {
  std::uint64_t word;
  std::uint64_t entry; // 1 + the index of the pending entry this record holds, or 0
  std::uint64_t msg;
  std::uint64_t wParam;
  std::uint64_t lParam;
};

// An announcement on its way: `word` is (stamp << 32 | state << 30 | pid), the stamp being the
// ring position of the record that carries it; the key is written only while the entry is busy.
struct MailboxEntry {
  std::uint64_t word;
  std::uint64_t msg;
  std::uint64_t wParam;
  std::uint64_t lParam;
};

// A mergeable message that found the ring full: `word` is (msg << 32 | state << 30 | pid). The
// owner takes it as one message of that number, however many posts it stands for.
struct MailboxMark {
  std::uint64_t word;
  std::uint64_t wParam;
  std::uint64_t lParam;
};

struct Mailbox {
  MailboxHeader header;
  MailboxSlot ring[kRingSlots];
  MailboxEntry pending[kPendingEntries];
  MailboxMark marks[kOverflowMarks];
};
constexpr std::size_t kMailboxSize = sizeof(Mailbox);

// A message taken off the ring, with what its retrieval must clear in the pending table.
struct Delivered {
  QueuedMessage message;
  std::uint32_t entry = 0; // 1 + index of its pending entry, or 0
  std::uint32_t stamp = 0; // the ring position it was pushed at
};

// Makes a zeroed mailbox the owner's; the magic is stored last, so a half-made one is refused.
PLATFORM_API void initMailbox(Mailbox &box, std::uint32_t ownerPid, std::uint32_t handle);
// The header says this is a mailbox of this layout for `handle`, and the window is not closed.
PLATFORM_API bool validMailbox(const Mailbox &box, std::uint32_t handle);
PLATFORM_API void closeMailbox(Mailbox &box);
// Whether the owner closed it (destroying its window).
PLATFORM_API bool mailboxClosed(const Mailbox &box);

enum class Push {
  Accepted, // a new record
  Merged,   // equal to a message still pending: it counts as this one
  Marked,   // mergeable, and the ring full: the owner takes one message of its number later
  Full,     // the ring holds only other messages (and, for a mergeable one, every mark is taken)
  Refused,  // the mailbox is closed, or not in a state any poster leaves it in
  Abandoned // a fault injected in the middle of the push: left as a poster killed there leaves it
};
// Posts (msg, wParam, lParam) as `pid`. With `mergeAfter` above 0 the message is mergeable: equal
// to `mergeAfter` still pending, it is merged with them, and finding the ring full it leaves a
// mark of its number instead. Any message equal to one still in a full ring is merged with it.
// Makes no system call. Any thread of any process.
PLATFORM_API Push pushMessage(Mailbox &box, std::uint32_t pid, std::uint32_t msg,
                              std::uint64_t wParam, std::uint64_t lParam, std::uint32_t mergeAfter);
// Whether a poster that pushed must ring the doorbell.
PLATFORM_API bool mailboxArmed(const Mailbox &box);

// The owner's side, on the owning thread only. Moves up to `room` records (and never more than
// one lap of the ring) from `head` on into `queue` as messages of `window`; a slot claimed by a
// poster for which `alive(pid)` is false is given up (its record kept when it was whole). Then,
// with room left, takes each overflow mark as one message of its number. Returns how many slots
// it moved past and marks it took.
using PosterAlive = bool (*)(std::uint32_t pid);
PLATFORM_API std::size_t drainMailbox(Mailbox &box, std::uint32_t window, std::uint64_t &head,
                                      std::size_t room, std::deque<Delivered> &queue,
                                      PosterAlive alive);
// Called as a message leaves the queue to be handled: from here on an equal announcement is a new
// one.
PLATFORM_API void takeDelivered(Mailbox &box, const Delivered &delivered);
// Sets or clears "armed". Setting it is ordered before the owner's next look at the ring.
PLATFORM_API void armMailbox(Mailbox &box, bool armed);

// For tests: when set, a post that found the ring full and no equal record in it calls this
// before its second look at the oldest slot, so that a test can drain the mailbox just there.
PLATFORM_API extern void (*afterFullRingScan)(Mailbox &box);

// For fuzzers and tests: takes `size` bytes as a mailbox's content (cut to its size, or the rest
// zero), then drains it as its owner would from position 0 and from where its tail points, with
// posters taken for dead and then for alive, posting to it in between. How many messages it took.
PLATFORM_API std::size_t exerciseMailbox(const std::uint8_t *bytes, std::size_t size);

} // namespace platform::posix
