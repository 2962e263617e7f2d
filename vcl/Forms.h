// TForm: a component that owns one window, created when its handle is first asked for.
#pragma once

#include "platform/Window.h"
#include "vcl/Classes.h"

#include <cstdint>
#include <string>

namespace vcl {

using TColor = std::int32_t;
constexpr TColor clBtnFace = -16777201;    // 0xFF00000F: the system colour of a button face
constexpr TColor clWindowText = -16777208; // 0xFF000008

struct TFont {
  std::string Name = "MS Sans Serif";
  int Height = -11;
  int Charset = 1; // DEFAULT_CHARSET
  TColor Color = clWindowText;
  unsigned Style = 0;
};

class TForm : public TComponent {
public:
  explicit TForm(TComponent *owner);
  // Marks the form and what it owns as being destroyed, destroys the window, then frees what it
  // owns.
  ~TForm() override;

  // The form's window, created on first use with the form's position, size and caption. Raises
  // Exception when the window cannot be created.
  platform::WindowHandle Handle();
  bool HandleAllocated() const { return handle_ != 0; }

  int Left = 0;
  int Top = 0;
  int Width = 0;
  int Height = 0;
  std::string Caption;
  TColor Color = clBtnFace;
  TFont Font;
  int PixelsPerInch = 96;
  int TextHeight = 13;
  bool OldCreateOrder = false;

private:
  platform::WindowHandle handle_ = 0;
};

} // namespace vcl
