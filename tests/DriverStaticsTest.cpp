// The host build's list of driver-wide values against the writable statics
// the driver library really has, as nm reports them: a new static that the
// list leaves out would carry its value from one test's platform into the
// next.

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>

#include "host/HostTarget.h"

namespace {

// The data objects of the library in sections a program may write: .data
// and .bss, not .data.rel.ro. Sanitizer bookkeeping is no driver value.
std::set<std::string> WritableStatics() {
  const std::string Command = std::string(ECSMM_NM) + " -C -f sysv \"" + ECSMM_DRIVER_LIBRARY + "\"";
  FILE *Pipe = popen(Command.c_str(), "r");
  EXPECT_NE(Pipe, nullptr) << Command;
  std::set<std::string> Out;
  if (Pipe == nullptr) {
    return Out;
  }
  char Line[1024];
  while (std::fgets(Line, sizeof(Line), Pipe) != nullptr) {
    std::istringstream Fields(Line);
    std::string Name, Value, Class, Type, Size, Where, Section;
    if (!std::getline(Fields, Name, '|') || !std::getline(Fields, Value, '|') || !std::getline(Fields, Class, '|') ||
        !std::getline(Fields, Type, '|') || !std::getline(Fields, Size, '|') || !std::getline(Fields, Where, '|') ||
        !std::getline(Fields, Section)) {
      continue;
    }
    auto Trim = [](std::string S) {
      S.erase(0, S.find_first_not_of(" \t"));
      S.erase(S.find_last_not_of(" \t\r\n") + 1);
      return S;
    };
    Name = Trim(Name);
    Section = Trim(Section);
    const bool Writable = Section == ".data" || Section.rfind(".data.", 0) == 0 || Section == ".bss" ||
                          Section.rfind(".bss.", 0) == 0;
    if (!Writable || Section.rfind(".data.rel.ro", 0) == 0 || Trim(Type) != "OBJECT" || Name.rfind("__", 0) == 0) {
      continue;
    }
    Out.insert(Name);
  }
  EXPECT_EQ(pclose(Pipe), 0) << Command;
  return Out;
}

TEST(DriverStaticsTest, TheResetListNamesEveryWritableStatic) {
  std::set<std::string> Listed;
  for (const host::DriverStatic &S : host::DriverStatics()) {
    EXPECT_TRUE(Listed.insert(S.Name).second) << S.Name << " is listed twice";
    EXPECT_NE(S.Address == nullptr, S.KeptBecause == nullptr) << S.Name;
  }
  const std::set<std::string> Found = WritableStatics();
  EXPECT_FALSE(Found.empty());
  EXPECT_EQ(Listed, Found);
}

} // namespace
