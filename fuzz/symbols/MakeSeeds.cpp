// Writes the seed corpus of the symbol fuzz target: the sample program of the tests with the
// paths that exercise each address form, and a few small tables.
#include "tests/symbols/SymbolFixture.h"

#include <cstdio>
#include <string>

namespace {

// Writes the length low byte first, as the fuzz target reads it back, then the bytes. Only the low
// 16 bits of the size are kept, so a block must stay below 65536 bytes.
void Put16Length(std::vector<uint8_t>& out, const std::vector<uint8_t>& block)
{
    out.push_back(uint8_t(block.size()));
    out.push_back(uint8_t(block.size() >> 8));
    out.insert(out.end(), block.begin(), block.end());
}

// The paths carry no length of their own: they come last, and the target takes whatever follows
// the two tables. A file that can't be opened is reported and skipped, and the other seeds are
// still written.
void WriteSeed(const std::string& strFolder, const char* pszName, const symtest::Tables& t, const std::string& strPaths)
{
    std::vector<uint8_t> out;
    Put16Length(out, t.symbols);
    Put16Length(out, t.dataTypes);
    out.insert(out.end(), strPaths.begin(), strPaths.end());
    std::string strPath = strFolder + "/" + pszName;
    FILE* f = std::fopen(strPath.c_str(), "wb");
    if (!f) {
        std::perror(strPath.c_str());
        return;
    }
    std::fwrite(out.data(), 1, out.size(), f);
    std::fclose(f);
}

} // namespace

int main(int argc, char** argv)
{
    using namespace symtest;
    std::string strFolder = argc > 1 ? argv[1] : ".";
    Tables sample = SampleProgram();
    WriteSeed(strFolder, "sample_members", sample,
              "MAIN.COUNTER\nMAIN.ST.ARR.ARR[2]\nMAIN.ST.ARR[2]\nMAIN.ST..X\nMAIN.MOTOR.POS.Y\nMAIN.LINE.STATIONS.STATIONS[4]");
    WriteSeed(strFolder, "sample_elements", sample,
              "MAIN.GRID[1,2]\nMAIN.GRID[1, 2]\nMAIN.NEG[-2]\nMAIN.RECIPES[2].TEMP\nMAIN.GRID3[2,1,-1]\nMAIN.VALUES[10]");
    WriteSeed(strFolder, "sample_arrays", sample,
              "MAIN.VALUES\nMAIN.VALUES:[10]\nMAIN.STRS\nMAIN.STRS:[2]\nGVL.TEXT\nMAIN.ST.ARR:[2]\nMAIN.SMALL\nMAIN.FOUR:[1]");
    Tables small;
    Symbol s;
    s.name = "A.B";
    s.padding = 3;
    small.Add(s);
    // Each pair is a lower bound and an element count, so 5..7 is {5, 3}; 2 * 3 elements of 4
    // bytes make the 24.
    small.Add(Array("ARRAY [0..1,5..7] OF DINT", "DINT", kAdsTypeInt32, 24, {{0, 2}, {5, 3}}));
    WriteSeed(strFolder, "small_padded", small, "A.B\na.b.\nA.B[0,5]");
    // Two zero lengths, then the path.
    WriteSeed(strFolder, "empty", Tables{}, "X");
    return 0;
}
