// The console's page, script and style, built into the program so that the
// console needs nothing from outside. The page loads the script and style
// from the same server (/console.js, /console.css) and reads the token from
// its own address.
#pragma once

namespace console {

extern const char* const kPageHtml;
extern const char* const kPageScript;
extern const char* const kPageStyle;

}  // namespace console
