// Clean: a view that carries only a text, read so on purpose and said so.
#include <string>
#include "internal/alpha/alpha.h"
bool Gone(const std::string& shown) {
  // The view holds the failure's text only. codecheck: text
  return shown == alpha::ErrGone.text();
}
