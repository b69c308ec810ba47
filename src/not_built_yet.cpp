// Routines whose implementation has not landed yet. Each fails honestly.
#include "login.hpp"

namespace pellarin {

}  // namespace pellarin
