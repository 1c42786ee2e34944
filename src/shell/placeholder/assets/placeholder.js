// Test builds without the interface's build output still open a window.
window.__velmor.invoke('show_main');
