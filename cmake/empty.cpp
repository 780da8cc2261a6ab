// Keeps the application library non-empty; its code comes from the modules.
