// Moved to base/testing/subprocess.h; this forwarding header goes once every includer uses that path.
#pragma once
#include "base/testing/subprocess.h"
