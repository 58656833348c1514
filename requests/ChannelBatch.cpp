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

void ForEachBatchEntryList(ADSCHANNEL* pChannel, const std::function<void(std::vector<DCB*>&)>& fn)
{
    ChannelBatch& batch = *pChannel->batch;
    fn(batch.dcbs);
    fn(batch.held.dcbs);
    for (CollectedAhead& ahead : batch.ahead)
        fn(ahead.dcbs);
}
