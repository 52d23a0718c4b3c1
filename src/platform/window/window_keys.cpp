// Virtual-key numbers of SDL keys, and the headless event-script line parser.
#include <SDL.h>

#include <cstdlib>
#include <cstring>
#include <sstream>

#include "platform/window/window.h"

// Translates in two directions that share no state: SDL keys into Windows virtual-key numbers, and
// lines of a text script into window messages. The key lookup computes the contiguous ranges first
// and searches a table last; 0 means the key has no number. The line parser takes four
// whitespace-separated fields and returns false when they give no message. By then it may already
// have written part of its outputs, so they count only when it returns true.
int32_t Window_VirtualKeyOf(int32_t key, int32_t scancode, bool* extended) {
  *extended = false;
  // SDL names letter keys by their lowercase character, virtual keys by the uppercase one: 'c'
  // (99) gives 67.
  if (key >= 'a' && key <= 'z') return key - 'a' + 'A';
  if (key >= '0' && key <= '9') return key;
  if (key >= SDLK_F1 && key <= SDLK_F12) return 0x70 + (key - SDLK_F1);
  // The virtual-key numbers run on from F12 to F13, but SDL's codes do not, so the second half
  // needs its own base.
  if (key >= SDLK_F13 && key <= SDLK_F24) return 0x7C + (key - SDLK_F13);
  // Keypad 1 to 9 are consecutive scancodes, so keypad 7 gives 0x67. SDL places keypad 0 after 9,
  // which is why it sits in the table instead.
  if (scancode >= SDL_SCANCODE_KP_1 && scancode <= SDL_SCANCODE_KP_9) return 0x61 + (scancode - SDL_SCANCODE_KP_1);
  struct Row {
    int32_t key;
    int32_t vk;
    bool extended;
  };
  // Some keys share a number. Return and keypad Enter are both 0x0D and differ only in the
  // extended flag; the two Shift keys have equal rows and cannot be told apart from the result.
  static const Row kRows[] = {
      {SDLK_BACKSPACE, 0x08, false}, {SDLK_TAB, 0x09, false},       {SDLK_RETURN, 0x0D, false},
      {SDLK_LSHIFT, 0x10, false},    {SDLK_RSHIFT, 0x10, false},    {SDLK_LCTRL, 0x11, false},
      {SDLK_RCTRL, 0x11, true},      {SDLK_LALT, 0x12, false},      {SDLK_RALT, 0x12, true},
      {SDLK_PAUSE, 0x13, false},     {SDLK_CAPSLOCK, 0x14, false},  {SDLK_ESCAPE, 0x1B, false},
      {SDLK_SPACE, 0x20, false},     {SDLK_PAGEUP, 0x21, true},     {SDLK_PAGEDOWN, 0x22, true},
      {SDLK_END, 0x23, true},        {SDLK_HOME, 0x24, true},       {SDLK_LEFT, 0x25, true},
      {SDLK_UP, 0x26, true},         {SDLK_RIGHT, 0x27, true},      {SDLK_DOWN, 0x28, true},
      {SDLK_PRINTSCREEN, 0x2C, true}, {SDLK_INSERT, 0x2D, true},    {SDLK_DELETE, 0x2E, true},
      {SDLK_LGUI, 0x5B, true},       {SDLK_RGUI, 0x5C, true},       {SDLK_APPLICATION, 0x5D, true},
      {SDLK_KP_0, 0x60, false},      {SDLK_KP_MULTIPLY, 0x6A, false}, {SDLK_KP_PLUS, 0x6B, false},
      {SDLK_KP_MINUS, 0x6D, false},  {SDLK_KP_PERIOD, 0x6E, false}, {SDLK_KP_DIVIDE, 0x6F, true},
      {SDLK_KP_ENTER, 0x0D, true},   {SDLK_NUMLOCKCLEAR, 0x90, true}, {SDLK_SCROLLLOCK, 0x91, false},
      {SDLK_SEMICOLON, 0xBA, false}, {SDLK_EQUALS, 0xBB, false},    {SDLK_COMMA, 0xBC, false},
      {SDLK_MINUS, 0xBD, false},     {SDLK_PERIOD, 0xBE, false},    {SDLK_SLASH, 0xBF, false},
      {SDLK_BACKQUOTE, 0xC0, false}, {SDLK_LEFTBRACKET, 0xDB, false}, {SDLK_BACKSLASH, 0xDC, false},
      {SDLK_RIGHTBRACKET, 0xDD, false}, {SDLK_QUOTE, 0xDE, false},
  };
  for (const Row& r : kRows) {
    if (r.key == key) {
      *extended = r.extended;
      return r.vk;
    }
  }
  return 0;
}

bool Window_ParseEventLine(const std::string& line, int64_t* present, WindowMessage* out) {
  std::istringstream in(line);
  std::string name, wParam, lParam;
  // A line that starts with '#' already fails here, since no number can be read. Fewer than four
  // fields fail too, and fields after the fourth are ignored.
  if (!(in >> *present >> name >> wParam >> lParam)) return false;
  if (!name.empty() && name[0] == '#') return false;
  static const struct {
    const char* name;
    uint32_t code;
  } kNames[] = {
      {"keydown", kWmKeyDown},         {"keyup", kWmKeyUp},         {"char", kWmChar},
      {"mousemove", kWmMouseMove},     {"lbuttondown", kWmLButtonDown}, {"lbuttonup", kWmLButtonUp},
      {"rbuttondown", kWmRButtonDown}, {"rbuttonup", kWmRButtonUp}, {"mousewheel", kWmMouseWheel},
      {"close", kWmClose},             {"size", kWmSize},           {"activate", kWmActivate},
      {"pointerdown", kWmPointerDown}, {"pointerupdate", kWmPointerUpdate}, {"pointerup", kWmPointerUp},
  };
  char* end = nullptr;
  // Base 0 accepts decimal, hex and octal: "0x100" gives 256 and "010" gives 8.
  out->message = static_cast<uint32_t>(std::strtoul(name.c_str(), &end, 0));
  // Characters left over mean the field was not a pure number, so it is looked up as a name.
  if (*end != '\0') {
    out->message = 0;
    for (const auto& n : kNames) {
      if (name == n.name) out->message = n.code;
    }
    if (out->message == 0) return false;
  }
  out->wParam = std::strtoull(wParam.c_str(), &end, 0);
  if (*end != '\0') return false;
  // "120,45" packs the point x 120, y 45; without a comma the whole field must be one number.
  size_t comma = lParam.find(',');
  if (comma != std::string::npos) {
    int32_t x = std::atoi(lParam.substr(0, comma).c_str());
    int32_t y = std::atoi(lParam.substr(comma + 1).c_str());
    out->lParam = Window_PackPoint(x, y);
  } else {
    out->lParam = std::strtoll(lParam.c_str(), &end, 0);
    if (*end != '\0') return false;
  }
  return *present >= 0;
}
