#include "engine/CorrectionState.h"

#include "FuzzSupport.h"

// "headphoneCorrection.json": the model, the curve text and the switches, applied to the engine.
extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    static UdpReceiver receiver ({ 0, 0 }, false);
    static MixerEngine engine (receiver);
    static CorrectionState state (engine, nullptr);

    fuzzing::writeSettingsFile (CorrectionState::settingsFileName, data, size);
    state.loadCorrection();

    // The audio thread takes the new set over; the old one is freed here, as in the app.
    engine.correction.acquireForAudio();
    engine.correction.collectGarbage();
    return 0;
}
