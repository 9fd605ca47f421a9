// Moved to base/testing/log_capture.h; this forwarding header goes once every includer uses that path.
#pragma once
#include "base/testing/log_capture.h"
