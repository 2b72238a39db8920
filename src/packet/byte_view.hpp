// The byte view lives with the bytes (io/byte_view.hpp); this name stays
// for the verifier's header, which still includes it.
#pragma once

#include "io/byte_view.hpp"
