// The fault seam: the N-th call of a chosen service fails as a real failure would, with the chosen
// native code, and leaves held exactly what such a failure leaves held.
#include "tests/support/Harness.h"

#include "platform/Faults.h"
#include "platform/MessageLoop.h"
#include "platform/Messages.h"
#include "platform/Mutex.h"
#include "platform/Section.h"
#include "platform/Window.h"

#include <functional>

using namespace platform;

namespace {

// Arms single faults with failNthCall and checks that the chosen call fails while the calls around
// it work. One test puts a table of services through the same three calls, another looks at what
// is still held after a failed create or map, and the last checks clearFaults. An armed fault
// stays pending until its call comes, so the fixture clears faults after each test, even one that
// an assertion cut short.
struct Seam : ::testing::Test {
  void TearDown() override { clearFaults(); }
};

constexpr int kNoError = -1; // the service has no Error to report the code in

} // namespace

TEST_F(Seam, EachServiceFailsOnlyOnItsNthCallWithTheChosenCode) {
  // Made before any fault is armed, so that the rows that borrow them call only the service under
  // test.
  Section held = Section::createOrOpen(test::uniqueName("held"), 4096);
  const WindowHandle target = createWindow(WindowParams{});
  ASSERT_TRUE(held && target);
  struct Row {
    Service service;
    const char *what;
    // Returns whether the call succeeded and sets code to what its Error held, or to kNoError.
    std::function<bool(int &code)> call;
  };
  const std::vector<Row> rows{
      {Service::SectionCreate, "create a section",
       [](int &code) {
         Error e;
         bool ok = static_cast<bool>(Section::createOrOpen(test::uniqueName("s"), 4096, &e));
         code = e.code;
         return ok;
       }},
      {Service::ViewMap, "map a view",
       [&](int &code) {
         Error e;
         bool ok = static_cast<bool>(SectionView::map(held, &e));
         code = e.code;
         return ok;
       }},
      {Service::MutexCreate, "create a mutex",
       [](int &code) {
         Error e;
         bool ok = static_cast<bool>(NamedMutex::createOrOpen(test::uniqueName("m"), &e));
         code = e.code;
         return ok;
       }},
      {Service::MessageRegister, "register a message",
       [](int &code) {
         code = kNoError;
         return registerWindowMessage(test::uniqueName("r").c_str()) != 0;
       }},
      {Service::WindowCreate, "create a window",
       [](int &code) {
         Error e;
         WindowHandle w = createWindow(WindowParams{}, &e);
         code = e.code;
         return w != 0 && destroyWindow(w);
       }},
      {Service::InstanceMake, "make an object instance",
       [](int &code) {
         code = kNoError;
         WindowProc p = makeObjectInstance([](void *, Message &) {}, nullptr);
         // On the failing round p is null, so null is passed here too.
         freeObjectInstance(p);
         return p != nullptr;
       }},
      {Service::WindowSubclass, "replace a window procedure",
       [&](int &code) {
         Error e;
         WindowProc previous = nullptr;
         // Puts back the procedure the window already has, so target behaves the same for the next
         // row.
         bool ok = setWindowProc(target, getWindowProc(target), &previous, &e);
         code = e.code;
         return ok && previous != nullptr;
       }},
      {Service::MessagePost, "post",
       [&](int &code) {
         code = kNoError;
         return postMessage(target, 0x400, 0, 0);
       }},
  };
  // Each row gets its own code, 1001 for the first up to 1008 for the eighth, so one left from an
  // earlier row cannot match.
  int nativeError = 1000;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    ++nativeError;
    // Counting starts here: of the three calls below the second fails, provided a row reaches its
    // service once per call.
    failNthCall(row.service, 2, nativeError);
    int code = 0;
    EXPECT_TRUE(row.call(code));
    EXPECT_FALSE(row.call(code));
    if (code != kNoError) {
      EXPECT_EQ(code, nativeError);
    }
    EXPECT_TRUE(row.call(code)) << "only the N-th call fails";
  }
  QueuedMessage m;
  // The post row leaves its first and third messages queued.
  while (peekMessage(m)) {
  }
  EXPECT_TRUE(destroyWindow(target));
}

TEST_F(Seam, AFailedCreateHoldsNothingAndAFailedMapKeepsTheSectionHeld) {
  const std::string name = test::uniqueName("section");
  failNthCall(Service::SectionCreate, 1, 8);
  // Had this failure left the name behind, the next create would report alreadyExisted.
  EXPECT_FALSE(Section::createOrOpen(name, 4096));
  Section first = Section::createOrOpen(name, 4096);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first.alreadyExisted());

  failNthCall(Service::ViewMap, 1, 8);
  Error error;
  EXPECT_FALSE(SectionView::map(first, &error));
  EXPECT_EQ(error.code, 8);
  EXPECT_TRUE(first);
  // Opened while first is still held, so finding the name in existence shows that the failed map
  // did not release it.
  Section second = Section::createOrOpen(name, 4096);
  EXPECT_TRUE(second.alreadyExisted());
  EXPECT_TRUE(SectionView::map(second)) << "one failure only";
}

TEST_F(Seam, ClearFaultsTurnsEveryPendingFaultOff) {
  // Both are set for the very next call, so either one surviving clearFaults would fail its check
  // below.
  failNthCall(Service::MutexCreate, 1, 8);
  failNthCall(Service::MessageRegister, 1, 8);
  clearFaults();
  EXPECT_TRUE(NamedMutex::createOrOpen(test::uniqueName("m")));
  EXPECT_NE(registerWindowMessage(test::uniqueName("r").c_str()), 0u);
}
