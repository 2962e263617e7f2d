// TForm1: the hidden form that anchors the map. It has no controls and no handlers; its window is
// the participant's identity, and freeing it frees the map it owns.
#pragma once

#include "vcl/Forms.h"

class TForm1 : public vcl::TForm {
public:
  explicit TForm1(vcl::TComponent *owner);
};
