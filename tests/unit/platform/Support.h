// The few things the platform tests need of their own process that standard C++ does not offer.
#pragma once

#include <string>

namespace test {

int processId();
void setEnvironment(const std::string &name, const std::string &value);

} // namespace test
