#include "remotecontrol/input/x_test_env.hpp"
