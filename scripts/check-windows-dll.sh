#!/usr/bin/env bash
# Checks the Windows driver library the way the host will meet it: a PE32 i386 DLL exporting only
# Driver (undecorated), importing from system DLLs and VKRegion.dll alone, and VKRegion.dll by
# ordinal only; stripped, with its debug information beside it, and carrying a version resource.
# Usage: scripts/check-windows-dll.sh [build/windows/bin/ADS.DLL]
set -euo pipefail
dll=${1:-build/windows/bin/ADS.DLL}
objdump=${OBJDUMP:-i686-w64-mingw32-objdump}
[ -f "$dll" ] || { echo "check-windows-dll: $dll does not exist" >&2; exit 1; }
command -v "$objdump" >/dev/null || { echo "check-windows-dll: $objdump is missing (binutils-mingw-w64-i686)" >&2; exit 1; }

headers=$("$objdump" -p "$dll")
format=$("$objdump" -f "$dll")
problems=()

grep -q 'file format pei-i386' <<<"$format" || problems+=("not an i386 PE file: $(grep -o 'file format .*' <<<"$format")")
grep -Eq '^Magic[[:space:]]+010b[[:space:]]+\(PE32\)' <<<"$headers" || problems+=("not PE32 (optional header magic 010b)")
sed -n '/^Characteristics/,/^$/p' <<<"$headers" | grep -Eq '^[[:space:]]+DLL$' || problems+=("not a DLL")

# Exported names: the rows of the name pointer table.
exports=$(awk '/^\[Ordinal\/Name Pointer\] Table/ {t=1; next} t && /^[[:space:]]*$/ {t=0} t {print $NF}' <<<"$headers")
[ "$exports" = "Driver" ] || problems+=("exports must be exactly 'Driver', found: $(tr '\n' ' ' <<<"${exports:-nothing}")")

# Imports: one block per DLL; rows are "vma hint/ordinal name", name "<none>" for an ordinal.
imports=$(awk '
  /^[[:space:]]*DLL Name:/ {dll=$3; print "DLL " dll; rows=1; next}
  rows && /vma:/ {next}
  rows && /^[[:space:]]*$/ {rows=0; next}
  rows {print "ROW " dll " " $2 " " $3}' <<<"$headers")
system_dll='^(kernel32|user32|ws2_32|msvcrt|ucrtbase|advapi32|ntdll|gdi32|shell32|ole32|oleaut32|bcrypt|api-ms-win-.*)\.dll$'
vkregion_rows=0
while read -r kind name rest; do
  [ -n "$kind" ] || continue
  lower=${name,,}
  if [ "$kind" = DLL ]; then
    [ "$lower" = vkregion.dll ] || [[ $lower =~ $system_dll ]] || problems+=("imports from $name, which is neither a system DLL nor VKRegion.dll")
  elif [ "$lower" = vkregion.dll ]; then
    vkregion_rows=$((vkregion_rows + 1))
    set -- $rest
    [ "${2:-}" = "<none>" ] || problems+=("imports '$2' from VKRegion.dll by name, not by ordinal")
  fi
done <<<"$imports"
[ "$vkregion_rows" -gt 0 ] || problems+=("imports nothing from VKRegion.dll")

sections=$("$objdump" -h "$dll")
! grep -q '[[:space:]]\.debug_' <<<"$sections" || problems+=("not stripped: debug sections inside (they belong in $(basename "$dll").debug)")
[ -f "$dll.debug" ] || problems+=("no $(basename "$dll").debug beside it")
# The resource's strings: the file version (project version and build number), the commit, the
# project as CompanyName; the PE header's minimum OS version is Vista's (6.0), which the imports need.
resource_string() { strings -el "$dll" | grep -A1 -x "$1" | tail -n 1; }
version=$(resource_string FileVersion)
commit=$(resource_string Commit)
company=$(resource_string CompanyName)
[ -n "$version" ] || problems+=("no version resource (VERSIONINFO with FileVersion)")
[[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+$ ]] || problems+=("FileVersion '$version' is not major.minor.patch.build")
[ -n "$commit" ] || problems+=("no Commit in the version resource")
[ -n "$company" ] || problems+=("CompanyName is empty")
os_version=$(awk '/^MajorOSystemVersion/ {a=$2} /^MinorOSystemVersion/ {b=$2} END {print a "." b}' <<<"$headers")
subsystem_version=$(awk '/^MajorSubsystemVersion/ {a=$2} /^MinorSubsystemVersion/ {b=$2} END {print a "." b}' <<<"$headers")
[ "$os_version" = 6.0 ] || problems+=("the PE header's OS version is $os_version, not 6.0 (Vista, which the imports need)")
[ "$subsystem_version" = 6.0 ] || problems+=("the PE header's subsystem version is $subsystem_version, not 6.0")

echo "check-windows-dll: $dll"
echo "  format:  $(grep -o 'file format .*' <<<"$format"), $(grep -Eo '^Magic.*' <<<"$headers" | tr -s '\t ' ' ')"
echo "  exports: $(tr '\n' ' ' <<<"$exports")"
echo "  imports: $(grep '^DLL ' <<<"$imports" | cut -d' ' -f2 | sort -u | tr '\n' ' ')"
echo "  version: ${version:-none}, commit ${commit:-none}, CompanyName ${company:-none}, OS version $os_version"
echo "  VKRegion.dll ordinals: $(grep -i '^ROW vkregion.dll ' <<<"$imports" | awk '{print $3}' | sort -n | tr '\n' ' ')"
if [ ${#problems[@]} -gt 0 ]; then
  for p in "${problems[@]}"; do echo "  FAIL: $p"; done
  exit 1
fi
echo "  ok"
