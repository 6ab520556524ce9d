#include "calvex_fixture.h"
