// A Kavrel that ends at once, as `#!/bin/sh\nexit 0` does on Linux: the
// update tests launch installations whose app is never looked at.
int main(void) { return 0; }
