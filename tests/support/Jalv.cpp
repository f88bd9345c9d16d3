/*
 * Starts jalv with one tap plug-in whose settings are already in place. The constructor writes
 * them as an LV2 preset into a temporary folder, a manifest that points to the state and the state
 * itself, and passes that folder to jalv on its command line. The folder has to outlast the
 * process, so the destructor deletes it last.
 */
#include "support/Jalv.h"

Jalv::Jalv (const juce::String& clientName, const tap::TapSettings& settings, const juce::StringArray& environment)
    : name (clientName)
{
    // The state as a host saves it: the plug-in's state text, base64 as JUCE writes it.
    const auto state = settings.toState();
    const juce::String uri (TIDELARK_TAP_LV2URI);
    stateFolder.createDirectory();
    stateFolder.getChildFile ("manifest.ttl").replaceWithText (
        "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n@prefix pset: <http://lv2plug.in/ns/ext/presets#> .\n"
        "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n\n"
        "<state.ttl> a pset:Preset ;\n    lv2:appliesTo <" + uri + "> ;\n    rdfs:seeAlso <state.ttl> .\n");
    stateFolder.getChildFile ("state.ttl").replaceWithText (
        "@prefix atom: <http://lv2plug.in/ns/ext/atom#> .\n@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
        "@prefix pset: <http://lv2plug.in/ns/ext/presets#> .\n@prefix state: <http://lv2plug.in/ns/ext/state#> .\n\n"
        "<> a pset:Preset ;\n    lv2:appliesTo <" + uri + "> ;\n    state:state [\n        <" + uri + ":StateString> \""
        + state.toBase64Encoding() + "\"\n    ] .\n");

    SpawnedProcess::Options options;
    options.environment = environment;
    // TIDELARK_E2E_TAP_LV2_PATH, the folder of another build's bundle, as TIDELARK_E2E_BINARY is
    // for the program.
    const char* other = std::getenv ("TIDELARK_E2E_TAP_LV2_PATH");
    // An override that is set but empty counts as not set.
    const juce::String folder = other != nullptr && *other != 0 ? juce::String (other) : juce::String (TIDELARK_TAP_LV2_PATH);
    // LV2_PATH replaces the default search folders, so an installed copy of the plug-in is not
    // picked up instead.
    options.environment.add ("LV2_PATH=" + juce::File (folder).getFullPathName());
    options.keepInputOpen = true; // jalv stops at the end of its standard input

    // With -x jalv insists on the exact client name given by -n; port() builds its names from it
    // and would be wrong if JACK changed it.
    process = std::make_unique<SpawnedProcess> (std::vector<std::string> { "jalv", "-x", "-n", name.toStdString(), "-l",
                                                                           stateFolder.getFullPathName().toStdString() + "/", uri.toStdString() },
                                                options);
}

Jalv::~Jalv()
{
    process.reset();
    stateFolder.deleteRecursively();
}
