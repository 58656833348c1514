#include "requests/ChannelBatch.h"
#include "requests/Requests.h"

ChannelBatch* NewChannelBatch()
{
    return new ChannelBatch;
}

void DeleteChannelBatch(ChannelBatch* pBatch)
{
    delete pBatch;
}

std::array<std::vector<DCB*>*, 2> BatchEntryLists(ADSCHANNEL* pChannel)
{
    return {&pChannel->batch->dcbs, &pChannel->batch->held.dcbs};
}
