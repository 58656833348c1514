// What the files of VKRegion share among themselves: forgetting what was recorded.
#pragma once

namespace host {

void ForgetTranslations();
void ForgetBoxes();

} // namespace host
