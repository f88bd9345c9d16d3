/*
 * Keeps the headphone correction's curve text and model name, passes changes on to the engine, and
 * stores the whole state as one JSON object. A new curve is parsed, built into filters, saved and
 * then announced by a toast. The switches live only in the engine, and saving reads them back from
 * there, so each setter must update the engine before it saves. Loading runs the same parse and
 * rebuild, then restores the switches without saving or showing a toast.
 */
#include "engine/CorrectionState.h"

#include "files/DiagnosticLog.h"
#include "files/SettingsFile.h"
#include "platform/Utf8.h"

CorrectionState::CorrectionState (MixerEngine& e, std::function<void (const juce::String&)> toast)
    : engine (e), showToast (std::move (toast))
{
}

void CorrectionState::applyCorrectionCurve (const juce::String& model, const juce::String& text)
{
    CurveSpec curve;

    // Parsing fills a local curve, so a failure leaves the playing filters, the stored text and
    // the settings file untouched. Text with a preamp but no usable filter line fails too.
    if (! parseCurveText (text, curve))
    {
        showToast (utf8 (u8"耳机曲线解析失败，请检查文件格式"));
        return;
    }

    correctionModel = model;
    correctionCurveText = text;
    engine.correction.rebuildFilters (curve);
    engine.updateCorrectionState();
    saveCorrection();

    auto message = utf8 (u8"耳机校正已加载：") + model;

    if (logSectionLimit (curve))
        message << utf8 (u8"（曲线有 ") << (int) curve.filters.size() << utf8 (u8" 段，只使用前 ") << HeadphoneEq::maxSections << utf8 (u8" 段）");

    showToast (message);
}

// Call only after rebuildFilters, which sets the count read here, and once correctionModel is up
// to date, as the log names it. The engine shortens its own copy, so `curve` still holds the full
// number: three sections too many give left = 3.
bool CorrectionState::logSectionLimit (const CurveSpec& curve)
{
    const int left = engine.correction.getNumFiltersOverLimit();

    if (left > 0)
        diagnostics::append (logName, "LIMIT model=" + correctionModel + " filters=" + juce::String ((int) curve.filters.size())
                                          + " used=" + juce::String (HeadphoneEq::maxSections) + "\n");

    return left > 0;
}

void CorrectionState::setCorrectionMaster (bool on)
{
    engine.setCorrectionMaster (on);
    saveCorrection();
}

void CorrectionState::setCorrectionEnabled (bool liveMode, bool on)
{
    if (liveMode)
        engine.setCorrectionEnabledA (on);
    else
        engine.setCorrectionEnabledB (on);

    saveCorrection();

    if (! on)
    {
        showToast (utf8 (u8"耳机校正已关闭，监听音量已恢复"));
        return;
    }

    // A curve none of whose sections plays lowers nothing, so it claims no drop either.
    if (engine.safeHeadroom && engine.correction.playsCurve())
    {
        // The toast drops the sign and keeps one decimal, so -6.04 reads as 6.0 dB.
        const double headroom = liveMode ? engine.headroomAppliedA : engine.headroomAppliedB;
        showToast (utf8 (u8"耳机校正已开启：Safe Headroom 使监听音量降低 ") + juce::String (std::abs (headroom), 1) + utf8 (u8" dB，推子已体现"));
    }
}

void CorrectionState::setSafeHeadroom (bool on)
{
    engine.setSafeHeadroom (on);
    saveCorrection();

    // With no audible curve, or with both modes off, the switch is saved without a toast.
    if (engine.correction.playsCurve() && (engine.correctionEnabledA || engine.correctionEnabledB))
        showToast (utf8 (on ? u8"Safe Headroom 已开启：加载曲线会降低监听音量（推子体现）" : u8"Safe Headroom 已关闭：加载曲线不再改变监听音量"));
}

void CorrectionState::saveCorrection()
{
    // The juce::var below takes a counted reference and frees the object, so it must not be
    // deleted here.
    auto* object = new juce::DynamicObject();
    object->setProperty ("model", correctionModel);
    object->setProperty ("curveText", correctionCurveText);
    object->setProperty ("master", engine.correctionMaster.load());
    object->setProperty ("safeHeadroom", engine.safeHeadroom.load());
    object->setProperty ("enabledA", engine.correctionEnabledA.load());
    object->setProperty ("enabledB", engine.correctionEnabledB.load());
    settings::write (settings::file (settingsFileName), juce::var (object));

    diagnostics::append (logName, "SAVE model=" + correctionModel + " A=" + juce::String ((int) engine.correctionEnabledA.load())
                                      + " B=" + juce::String ((int) engine.correctionEnabledB.load()) + " master="
                                      + juce::String ((int) engine.correctionMaster.load()) + " safe=" + juce::String ((int) engine.safeHeadroom.load()) + "\n");
}

void CorrectionState::loadCorrection()
{
    const auto json = settings::read (settings::file (settingsFileName));

    if (! settings::isObject (json))
        return;

    correctionModel = json["model"].isString() ? json["model"].toString() : juce::String();
    correctionCurveText = json["curveText"].isString() ? json["curveText"].toString() : juce::String();

    CurveSpec curve;

    // Empty or unusable text ends the load here, and the saved switches are not applied.
    if (! parseCurveText (correctionCurveText, curve))
        return;

    engine.correction.rebuildFilters (curve);
    engine.updateCorrectionState();
    logSectionLimit (curve);

    // A key absent from the file yields the fallback, whereas a stored false is kept.
    auto flag = [&] (const char* key, bool fallback)
    {
        const auto& value = json[key];
        return value.isVoid() || value.isUndefined() ? fallback : (bool) value;
    };

    // These are the engine's setters; this class's own would each write the file while the
    // switches are only partly restored.
    engine.setCorrectionMaster (flag ("master", false));
    engine.setSafeHeadroom (flag ("safeHeadroom", true));
    engine.setCorrectionEnabledA (flag ("enabledA", false));
    engine.setCorrectionEnabledB (flag ("enabledB", false));
}
