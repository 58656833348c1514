#include "tools/mkproject/DbfWriter.h"

#include "platform/Text.h"

#include <shapefil.h>

#include <memory>

namespace mkproject {
namespace {

struct DbfCloser {
    void operator()(DBFInfo* h) const { if (h) DBFClose(h); }
};
using UniqueDbf = std::unique_ptr<DBFInfo, DbfCloser>;

} // namespace

bool WriteDbfTable(const std::filesystem::path& path, const std::vector<DbfColumn>& columns,
                   const std::vector<std::vector<std::string>>& rows, std::string& strError)
{
    UniqueDbf dbf(DBFCreate(plat::NarrowPath(path).c_str()));
    if (!dbf) {
        strError = "cannot create " + path.string();
        return false;
    }
    for (const DbfColumn& column : columns) {
        if (DBFAddField(dbf.get(), column.pszName, FTString, column.nWidth, 0) < 0) {
            strError = std::string("cannot add column ") + column.pszName + " to " + path.string();
            return false;
        }
    }
    for (size_t r = 0; r < rows.size(); ++r) {
        for (size_t c = 0; c < columns.size(); ++c) {
            if (!DBFWriteStringAttribute(dbf.get(), static_cast<int>(r), static_cast<int>(c), rows[r][c].c_str())) {
                strError = "cannot write a row of " + path.string();
                return false;
            }
        }
    }
    return true;
}

} // namespace mkproject
