// PLACEHOLDER: replaced by the reboot proxy and the GUI proxy.
