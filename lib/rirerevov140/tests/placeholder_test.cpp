extern "C" int VLNplaceholder(); int main() { return VLNplaceholder(); }
