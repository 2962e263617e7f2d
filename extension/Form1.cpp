// The form's properties as its form resource sets them.
#include "extension/Form1.h"

TForm1::TForm1(vcl::TComponent *owner) : vcl::TForm(owner) {
  Left = 346;
  Top = 288;
  Width = 123;
  Height = 76;
  Caption = "Form1";
  Color = vcl::clBtnFace;
  Font.Name = "MS Sans Serif";
  Font.Height = -11;
  Font.Charset = 1; // DEFAULT_CHARSET
  Font.Color = vcl::clWindowText;
  Font.Style = 0;
  PixelsPerInch = 96;
  TextHeight = 13;
  OldCreateOrder = false;
}
