// TForm: the window is made on first demand and destroyed before the owned components are freed,
// so that what the form owns can still rely on it while they are marked as being destroyed.
#include "vcl/Forms.h"

#include "vcl/SysUtils.h"

namespace vcl {

TForm::TForm(TComponent *owner) : TComponent(owner) {}

TForm::~TForm() {
  Destroying();
  // A window of another thread cannot be destroyed from here; that failure is not this
  // destructor's to report, and the owned components are freed all the same.
  if (handle_ != 0)
    platform::destroyWindow(handle_);
  handle_ = 0;
}

platform::WindowHandle TForm::Handle() {
  if (handle_ == 0) {
    // Like the map, the form raises its fixed message, unless the cause is one the user can mend
    // (a full session directory); the platform's other details are for diagnosis.
    platform::Error error;
    platform::WindowHandle window =
        platform::createWindow(platform::WindowParams{Left, Top, Width, Height, Caption}, &error);
    if (window == 0)
      throw Exception(failureMessage(error, "Error creating window"));
    handle_ = window;
  }
  return handle_;
}

} // namespace vcl
