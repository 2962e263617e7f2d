// The mailbox's ring and pending table. Posters reserve a slot by a compare-and-swap on the slot's
// own word, which names the poster, so that the owner can tell a poster still writing from one
// that died there and step past the slot instead of waiting for it for ever.
#include "platform/posix/Mailbox.h"

#include "platform/Faults.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>

namespace platform::posix {
namespace {

constexpr std::uint64_t kSlotFree = 0, kSlotClaimed = 1, kSlotPublished = 2;
constexpr std::uint64_t kEntryFree = 0, kEntryBusy = 1, kEntryPending = 2, kEntryIdle = 3;
constexpr std::uint32_t kPidMask = (1u << 30) - 1;
constexpr std::uint64_t kMarkFree = 0, kMarkBusy = 1, kMarkSet = 2;
constexpr std::uint32_t kProbes = 8;
// Enough to step past every slot of one lap twice, whatever another process wrote into them.
constexpr int kPushAttempts = 2 * static_cast<int>(kRingSlots) + 8;
constexpr std::size_t kThreadQueueRoom = 4 * kRingSlots;

template <typename T> std::atomic_ref<T> at(T &field) { return std::atomic_ref<T>(field); }
template <typename T> std::atomic_ref<T> at(const T &field) {
  return std::atomic_ref<T>(const_cast<T &>(field));
}

constexpr std::uint64_t makeWord(std::uint32_t high, std::uint64_t state, std::uint32_t pid) {
  return static_cast<std::uint64_t>(high) << 32 | state << 30 | (pid & kPidMask);
}
constexpr std::uint32_t highOf(std::uint64_t word) {
  return static_cast<std::uint32_t>(word >> 32);
}
constexpr std::uint64_t stateOf(std::uint64_t word) { return (word >> 30) & 3; }
constexpr std::uint32_t pidOf(std::uint64_t word) {
  return static_cast<std::uint32_t>(word) & kPidMask;
}
constexpr std::uint32_t lapOf(std::uint64_t position) {
  return static_cast<std::uint32_t>(position / kRingSlots);
}

std::uint32_t homeOf(std::uint32_t msg, std::uint64_t wParam, std::uint64_t lParam) {
  std::uint64_t h =
      msg * 0x9E3779B97F4A7C15ull ^ wParam * 0xC2B2AE3D27D4EB4Full ^ lParam * 0x165667B19E3779F9ull;
  h ^= h >> 29;
  return static_cast<std::uint32_t>(h) & (kPendingEntries - 1);
}

struct Key {
  std::uint64_t msg, wParam, lParam;
  bool operator==(const Key &) const = default;
};

// Reads the key of a record or entry as it was under `word`: false when it changed meanwhile.
template <typename Record> bool readKey(const Record &record, std::uint64_t word, Key &key) {
  key.msg = at(record.msg).load(std::memory_order_relaxed);
  key.wParam = at(record.wParam).load(std::memory_order_relaxed);
  key.lParam = at(record.lParam).load(std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_acquire);
  return at(record.word).load(std::memory_order_relaxed) == word;
}

// What the probe of the pending table found for a key.
struct Probe {
  std::uint32_t pending = 0;     // equal announcements found pending
  MailboxEntry *spare = nullptr; // else an entry this post may take over
  std::uint64_t spareWord = 0;
};

Probe probe(Mailbox &box, const Key &key, std::uint32_t mergeAfter) {
  Probe found;
  bool spareHasKey = false;
  const std::uint32_t home = homeOf(static_cast<std::uint32_t>(key.msg), key.wParam, key.lParam);
  for (std::uint32_t i = 0; i < kProbes; ++i) {
    MailboxEntry &entry = box.pending[(home + i) & (kPendingEntries - 1)];
    const std::uint64_t word = at(entry.word).load(std::memory_order_acquire);
    const std::uint64_t state = stateOf(word);
    if (state == kEntryFree) {
      if (!found.spare)
        found.spare = &entry, found.spareWord = word;
      continue;
    }
    if (state == kEntryBusy)
      continue;
    Key held;
    const bool same = readKey(entry, word, held) && held == key;
    if (same && state == kEntryPending && ++found.pending == mergeAfter)
      return found;
    if (state == kEntryIdle && (!found.spare || (same && !spareHasKey))) {
      found.spare = &entry, found.spareWord = word;
      spareHasKey = same;
    }
  }
  return found;
}

// A full ring: a published record equal to this one will be taken after this post, so it stands
// for it too.
bool mergeIntoRing(Mailbox &box, const Key &key) {
  for (MailboxSlot &slot : box.ring) {
    const std::uint64_t word = at(slot.word).load(std::memory_order_acquire);
    Key held;
    if (stateOf(word) == kSlotPublished && readKey(slot, word, held) && held == key)
      return true;
  }
  return false;
}

// A mergeable message that finds no room in the ring: the owner only needs to handle one message
// of its number after this post, so a mark per number stands for any number of them. The mark is
// claimed (busy, naming the poster) before its parameters are written, so that the owner can tell
// a poster still writing from one that died there.
Push markOverflow(Mailbox &box, std::uint32_t pid, const Key &key) {
  const auto msg = static_cast<std::uint32_t>(key.msg);
  for (std::uint32_t attempt = 0; attempt < 4; ++attempt) {
    MailboxMark *spare = nullptr;
    std::uint64_t spareWord = 0;
    for (MailboxMark &mark : box.marks) {
      const std::uint64_t word = at(mark.word).load(std::memory_order_acquire);
      const std::uint64_t state = stateOf(word);
      if (highOf(word) == msg && (state == kMarkBusy || state == kMarkSet))
        return Push::Marked; // taken after this post, which is ordered before this look
      if (state == kMarkFree && !spare)
        spare = &mark, spareWord = word;
    }
    if (!spare)
      return Push::Full;
    if (!at(spare->word)
             .compare_exchange_strong(spareWord, makeWord(msg, kMarkBusy, pid),
                                      std::memory_order_acquire, std::memory_order_relaxed))
      continue; // another poster took it: look again, it may have marked this very number
    at(spare->wParam).store(key.wParam, std::memory_order_relaxed);
    at(spare->lParam).store(key.lParam, std::memory_order_relaxed);
    at(spare->word).store(makeWord(msg, kMarkSet, pid), std::memory_order_release);
    at(box.header.overflowed).store(1, std::memory_order_release);
    return Push::Marked;
  }
  return Push::Full;
}

// Takes the marks into `queue` while there is room; a mark still being written by a live poster,
// or one there was no room for, is left and looked at again at the next drain.
std::size_t takeMarks(Mailbox &box, std::uint32_t window, std::size_t room,
                      std::deque<Delivered> &queue, PosterAlive alive) {
  std::atomic_ref<std::uint32_t> flag = at(box.header.overflowed);
  // Read plainly first, since this runs at every look for messages; taken by an exchange, which
  // sees the last poster's hint and what that poster marked before it. A mark set after this
  // sets the hint again.
  if (room == 0 || flag.load(std::memory_order_relaxed) == 0 ||
      flag.exchange(0, std::memory_order_acq_rel) == 0)
    return 0;
  std::size_t taken = 0;
  bool left = false;
  for (MailboxMark &mark : box.marks) {
    std::uint64_t word = at(mark.word).load(std::memory_order_acquire);
    const std::uint64_t state = stateOf(word);
    if (state == kMarkFree)
      continue;
    if (room == 0 || (state == kMarkBusy && pidOf(word) != 0 && alive(pidOf(word)))) {
      left = true;
      continue;
    }
    Delivered d;
    d.message.window = window;
    d.message.msg = highOf(word);
    if (state == kMarkSet) {
      d.message.wParam = static_cast<WParam>(at(mark.wParam).load(std::memory_order_relaxed));
      d.message.lParam = static_cast<LParam>(at(mark.lParam).load(std::memory_order_relaxed));
    }
    // A busy mark of a dead poster still stands for the posts merged with it; its parameters may
    // never have been written, so it comes with none. A state no poster writes is dropped.
    if (!at(mark.word).compare_exchange_strong(word, 0, std::memory_order_seq_cst))
      continue;
    if (state == kMarkSet || state == kMarkBusy) {
      queue.push_back(d);
      --room;
      ++taken;
    }
  }
  if (left)
    flag.store(1, std::memory_order_relaxed);
  // What the handler reads next (the map's text) is read after the mark stopped standing for later
  // posts; pairs with the fence at the start of pushMessage.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  return taken;
}

void writeKey(MailboxSlot &slot, const Key &key, std::uint64_t entry) {
  at(slot.msg).store(key.msg, std::memory_order_relaxed);
  at(slot.wParam).store(key.wParam, std::memory_order_relaxed);
  at(slot.lParam).store(key.lParam, std::memory_order_relaxed);
  at(slot.entry).store(entry, std::memory_order_relaxed);
}

// Frees the slot for the position one lap on.
void release(MailboxSlot &slot, std::uint32_t lap) {
  at(slot.entry).store(0, std::memory_order_relaxed);
  at(slot.word).store(makeWord(lap + 1, kSlotFree, 0), std::memory_order_release);
}

} // namespace

void (*afterFullRingScan)(Mailbox &box) = nullptr;

void initMailbox(Mailbox &box, std::uint32_t ownerPid, std::uint32_t handle) {
  MailboxHeader &h = box.header;
  h.version = kMailboxVersion;
  h.ownerPid = ownerPid;
  h.handle = handle;
  h.ringSlots = kRingSlots;
  h.pendingEntries = kPendingEntries;
  at(h.magic).store(kMailboxMagic, std::memory_order_release);
}

bool validMailbox(const Mailbox &box, std::uint32_t handle) {
  const MailboxHeader &h = box.header;
  return at(h.magic).load(std::memory_order_acquire) == kMailboxMagic &&
         h.version == kMailboxVersion && h.handle == handle && h.ringSlots == kRingSlots &&
         h.pendingEntries == kPendingEntries && at(h.closed).load(std::memory_order_relaxed) == 0;
}

void closeMailbox(Mailbox &box) { at(box.header.closed).store(1, std::memory_order_release); }

bool mailboxClosed(const Mailbox &box) {
  return at(box.header.closed).load(std::memory_order_acquire) != 0;
}

bool mailboxArmed(const Mailbox &box) {
  // Pairs with the fence in armMailbox: either the owner sees the record published before this
  // load, or this load sees it armed.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  return at(box.header.armed).load(std::memory_order_relaxed) != 0;
}

void armMailbox(Mailbox &box, bool armed) {
  at(box.header.armed).store(armed ? 1u : 0u, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

Push pushMessage(Mailbox &box, std::uint32_t pid, std::uint32_t msg, std::uint64_t wParam,
                 std::uint64_t lParam, std::uint32_t mergeAfter) {
  if (at(box.header.closed).load(std::memory_order_relaxed) != 0)
    return Push::Refused;
  const Key key{msg, wParam, lParam};
  const bool mergeable = mergeAfter > 0;
  // What the poster wrote before posting (a map's text) is ordered before this look at the table,
  // as the owner's clearing of an entry is before it handles the message: a post that finds an
  // entry still pending is then seen by the handling of that entry.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  Probe found;
  if (mergeable) {
    found = probe(box, key, mergeAfter);
    if (found.pending >= mergeAfter)
      return Push::Merged;
  }

  std::uint64_t position = 0;
  MailboxSlot *slot = nullptr;
  std::atomic_ref<std::uint64_t> tail = at(box.header.tail);
  for (int attempt = 0; attempt < kPushAttempts && !slot; ++attempt) {
    const std::uint64_t t = tail.load(std::memory_order_acquire);
    MailboxSlot &candidate = box.ring[t & (kRingSlots - 1)];
    std::uint64_t word = at(candidate.word).load(std::memory_order_acquire);
    const std::uint32_t lap = lapOf(t);
    const std::uint64_t state = stateOf(word);
    if (word == makeWord(lap, kSlotFree, 0)) {
      if (at(candidate.word)
              .compare_exchange_strong(word, makeWord(lap, kSlotClaimed, pid),
                                       std::memory_order_acquire, std::memory_order_relaxed)) {
        slot = &candidate;
        position = t;
      }
      std::uint64_t expected = t;
      tail.compare_exchange_strong(expected, t + 1, std::memory_order_release,
                                   std::memory_order_relaxed);
      continue;
    }
    if (highOf(word) == lap - 1 && (state == kSlotClaimed || state == kSlotPublished)) {
      // A whole lap not yet taken by the owner.
      if (mergeIntoRing(box, key))
        return Push::Merged;
      if (afterFullRingScan)
        afterFullRingScan(box);
      // The owner may have drained the equal record while the ring was scanned; it took this
      // slot, the oldest, before any other, so a slot that changed means there is room now.
      if (at(candidate.word).load(std::memory_order_acquire) != word)
        continue;
      return mergeable ? markOverflow(box, pid, key) : Push::Full;
    }
    // Claimed by a poster that has not moved the tail yet, or a tail behind the owner (who
    // stepped past slots), or bytes no poster writes: move on.
    std::uint64_t expected = t;
    tail.compare_exchange_strong(expected, t + 1, std::memory_order_release,
                                 std::memory_order_relaxed);
  }
  if (!slot)
    return Push::Refused;

  const auto stamp = static_cast<std::uint32_t>(position);
  const std::uint32_t lap = lapOf(position);
  writeKey(*slot, key, 0);
  if (found.spare) {
    // The entry is named in the slot before it is taken, so that the owner, stepping past the
    // slot of a poster that died here, finds the entry and frees it.
    const auto index = static_cast<std::uint64_t>(found.spare - box.pending);
    at(slot->entry).store(index + 1, std::memory_order_relaxed);
    std::uint64_t word = found.spareWord;
    if (at(found.spare->word)
            .compare_exchange_strong(word, makeWord(stamp, kEntryBusy, pid),
                                     std::memory_order_acquire, std::memory_order_relaxed)) {
      at(found.spare->msg).store(key.msg, std::memory_order_relaxed);
      at(found.spare->wParam).store(key.wParam, std::memory_order_relaxed);
      at(found.spare->lParam).store(key.lParam, std::memory_order_relaxed);
      at(found.spare->word).store(makeWord(stamp, kEntryPending, pid), std::memory_order_release);
    } else {
      at(slot->entry).store(0, std::memory_order_relaxed); // taken by another post: go without
    }
  }
  int code = 0;
  if (injectedFault(Service::MessagePush, &code)) {
    errno = code;
    return Push::Abandoned;
  }
  at(slot->word).store(makeWord(lap, kSlotPublished, pid), std::memory_order_release);
  return Push::Accepted;
}

std::size_t drainMailbox(Mailbox &box, std::uint32_t window, std::uint64_t &head, std::size_t room,
                         std::deque<Delivered> &queue, PosterAlive alive) {
  std::size_t moved = 0;
  for (; moved < kRingSlots && room > 0; ++moved) {
    MailboxSlot &slot = box.ring[head & (kRingSlots - 1)];
    const std::uint32_t lap = lapOf(head);
    const auto stamp = static_cast<std::uint32_t>(head);
    std::uint64_t word = at(slot.word).load(std::memory_order_acquire);
    if (word == makeWord(lap, kSlotFree, 0))
      break; // nothing more yet
    const bool ours = highOf(word) == lap;
    bool keep = ours && stateOf(word) == kSlotPublished;
    if (ours && stateOf(word) == kSlotClaimed) {
      // A poster is writing it, most likely for a few more instructions.
      for (int spin = 0; spin < 256 && stateOf(word) == kSlotClaimed; ++spin)
        word = at(slot.word).load(std::memory_order_acquire);
      if (stateOf(word) == kSlotPublished) {
        keep = true;
      } else if (pidOf(word) != 0 && alive(pidOf(word))) {
        break; // it publishes later and rings then, if we sleep
      } else {
        // Its poster died in the middle. An entry it made pending holds a whole record (the key
        // is written before the entry), which other posts may have merged with: keep that one.
        const std::uint64_t named = at(slot.entry).load(std::memory_order_relaxed);
        if (named >= 1 && named <= kPendingEntries) {
          MailboxEntry &entry = box.pending[named - 1];
          std::uint64_t held = at(entry.word).load(std::memory_order_acquire);
          if (highOf(held) == stamp && stateOf(held) == kEntryPending)
            keep = true;
          else if (highOf(held) == stamp && stateOf(held) == kEntryBusy)
            at(entry.word).compare_exchange_strong(held, makeWord(stamp, kEntryFree, 0));
        }
      }
    }
    if (keep) {
      Delivered d;
      d.message.window = window;
      d.message.msg = static_cast<std::uint32_t>(at(slot.msg).load(std::memory_order_relaxed));
      d.message.wParam = static_cast<WParam>(at(slot.wParam).load(std::memory_order_relaxed));
      d.message.lParam = static_cast<LParam>(at(slot.lParam).load(std::memory_order_relaxed));
      const std::uint64_t named = at(slot.entry).load(std::memory_order_relaxed);
      d.entry = named <= kPendingEntries ? static_cast<std::uint32_t>(named) : 0;
      d.stamp = stamp;
      queue.push_back(d);
      --room;
    }
    // Published and taken, given up, or bytes no poster leaves: the slot is free for the next lap.
    release(slot, lap);
    ++head;
  }
  return moved + takeMarks(box, window, room, queue, alive);
}

void takeDelivered(Mailbox &box, const Delivered &delivered) {
  if (delivered.entry == 0 || delivered.entry > kPendingEntries)
    return;
  MailboxEntry &entry = box.pending[delivered.entry - 1];
  std::uint64_t word = at(entry.word).load(std::memory_order_relaxed);
  if (highOf(word) == delivered.stamp && stateOf(word) == kEntryPending)
    at(entry.word)
        .compare_exchange_strong(word, makeWord(delivered.stamp, kEntryIdle, 0),
                                 std::memory_order_seq_cst);
  // Whatever the handler reads next (the map's text) is read after the entry stopped being
  // pending; pairs with the fence at the start of pushMessage.
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

std::size_t exerciseMailbox(const std::uint8_t *bytes, std::size_t size) {
  auto box = std::make_unique<Mailbox>();
  std::memcpy(static_cast<void *>(box.get()), bytes, std::min(size, sizeof(Mailbox)));
  std::deque<Delivered> queue;
  const PosterAlive verdicts[] = {[](std::uint32_t) { return false; },
                                  [](std::uint32_t) { return true; }};
  for (const std::uint64_t start : {std::uint64_t{0}, box->header.tail})
    for (const PosterAlive alive : verdicts) {
      std::uint64_t head = start;
      drainMailbox(*box, 1, head, kThreadQueueRoom, queue, alive);
      for (std::uint32_t post = 0; post < 4; ++post)
        pushMessage(*box, 2, post % 2 ? 0xC000 : 0x400, post, 0, post % 2 ? 2 : 0);
      drainMailbox(*box, 1, head, kThreadQueueRoom, queue, alive);
    }
  for (const Delivered &delivered : queue)
    takeDelivered(*box, delivered);
  return queue.size();
}

} // namespace platform::posix
