// Stand-in for the native side in an ordinary browser; does nothing inside the plug-in.
if (typeof window.__JUCE__ === "undefined") { /* no native side */ }
