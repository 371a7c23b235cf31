#include "jvm.hpp"
