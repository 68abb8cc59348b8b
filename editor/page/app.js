// Stand-in page script: binds the framework's module so the bridge can be exercised.
import * as Juce from "./juce/index.js";
window.__qlJuce = Juce;
window.__qlReady = true;
