// The form: its window is made once, on first demand, and at destruction it goes after the form
// and what it owns are marked as being destroyed and before the owned components are freed.
#include "platform/Faults.h"
#include "platform/Window.h"
#include "vcl/Forms.h"
#include "vcl/SysUtils.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

using vcl::csDestroying;
using vcl::TComponent;
using vcl::TForm;

class FormTest : public ::testing::Test {
protected:
  void TearDown() override { platform::clearFaults(); }
};

TEST_F(FormTest, WindowIsCreatedOnFirstDemandOnly) {
  TForm form(nullptr);
  form.Caption = "Form1";
  EXPECT_FALSE(form.HandleAllocated());
  platform::WindowHandle window = form.Handle();
  ASSERT_NE(window, 0u);
  EXPECT_TRUE(form.HandleAllocated());
  EXPECT_TRUE(platform::isWindow(window));
  EXPECT_EQ(form.Handle(), window);
}

TEST_F(FormTest, FailedCreationRaisesAndLeavesNoHandle) {
  TForm form(nullptr);
  platform::failNthCall(platform::Service::WindowCreate, 1, ENOMEM);
  EXPECT_THROW(form.Handle(), vcl::Exception);
  EXPECT_FALSE(form.HandleAllocated());
  // Nothing was kept from the failure: the next demand tries again.
  EXPECT_NE(form.Handle(), 0u);
}

// Records, when it is freed, what the map relies on: it and its form are marked, and the form's
// window is already gone.
struct Owned : TComponent {
  Owned(TForm *form, platform::WindowHandle window, bool &checked)
      : TComponent(form), form_(form), window_(window), checked_(checked) {}
  ~Owned() override {
    EXPECT_TRUE(hasState(csDestroying));
    EXPECT_TRUE(form_->hasState(csDestroying));
    EXPECT_FALSE(platform::isWindow(window_));
    checked_ = true;
  }
  TForm *form_;
  platform::WindowHandle window_;
  bool &checked_;
};

TEST_F(FormTest, DestructionMarksThenDestroysTheWindowThenFreesWhatItOwns) {
  auto *form = new TForm(nullptr);
  platform::WindowHandle window = form->Handle();
  bool checked = false;
  new Owned(form, window, checked);
  delete form;
  EXPECT_TRUE(checked);
  EXPECT_FALSE(platform::isWindow(window));
}

} // namespace
