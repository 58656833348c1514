/*
 * Creates the table through shapelib, adds the columns in their given order, then writes the
 * records cell by cell. A smart pointer owns the handle, so each return, early or not, closes the
 * table. A failure after the creation leaves the file begun at path, and removing it is up to the
 * caller.
 */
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
                   const std::vector<std::vector<std::string>>& rows, std::string& strError,
                   const std::vector<bool>& deleted)
{
    UniqueDbf dbf(DBFCreate(plat::NarrowPath(path).c_str()));
    if (!dbf) {
        strError = "cannot create " + path.string();
        return false;
    }
    for (const DbfColumn& column : columns) {
        if (DBFAddNativeFieldType(dbf.get(), column.pszName, column.chType, column.nWidth, column.nDecimals) < 0) {
            strError = std::string("cannot add column ") + column.pszName + " to " + path.string();
            return false;
        }
    }
    for (size_t r = 0; r < rows.size(); ++r) {
        const int nRow = static_cast<int>(r);
        // Each row must hold a text for every column.
        for (size_t c = 0; c < columns.size(); ++c) {
            const int nColumn = static_cast<int>(c);
            char* pszText = const_cast<char*>(rows[r][c].c_str());
            // The direct call puts the text into an N, D or L column as it stands, without making
            // a number of it first.
            if (!(columns[c].chType == 'C' ? DBFWriteStringAttribute(dbf.get(), nRow, nColumn, pszText)
                                           : DBFWriteAttributeDirectly(dbf.get(), nRow, nColumn, pszText))) {
                strError = "cannot write a row of " + path.string();
                return false;
            }
        }
        if (r < deleted.size() && deleted[r]) DBFMarkRecordDeleted(dbf.get(), nRow, 1);
    }
    return true;
}

} // namespace mkproject
