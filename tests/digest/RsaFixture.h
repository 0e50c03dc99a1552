#pragma once
// A 1024-bit RSA key pair made once for these tests, the private key also
// protected by the passphrase "secret", and values made with another tool.
namespace fixture {
inline const char* const kPrivateKeyPem = R"(-----BEGIN PRIVATE KEY-----
MIICeAIBADANBgkqhkiG9w0BAQEFAASCAmIwggJeAgEAAoGBAOshRVNV3KJ6whsU
d7FsHMQTeZ44dTjtgODOKyWJBPoG9YFscOOS5Z69e67qzPttu8z/n2YeHt01fs5u
BMl6D6Ibfftn+ynPWSwbZHg4NViDDURGgW6NnTOukCXSZd1K1fm8m3yDt33F2jZs
f8kDBcVdmuazKo9QI2c5+sOwIfeLAgMBAAECgYEAtuvOTBPLLthDs9+LcosCIgRo
pA+WGnCix8F8zZm4Nm89ha+Ab3szifgthZoDWEM5TDU9o6shJcTdXuk2biu4hk4R
aqLcar+u6RMFl8JZHlg1LsiKwIaojuRn1yWU6GchZ2SEplmV8lo+4l3ykjMyHEzP
Q6NyaeGdhMyvDSUBx9kCQQD2FawoMKuhWSrjJOrjFPVb1PQG70KS49Bm9lUFdipV
Vsy/urvyh3BwYqfdHgU05AoxNGqgkO9YbsiShkdbqWb1AkEA9JqaLCNgynBK4R55
agenrehtlTfMBPY0mAUWnJAbk/5JcVOj67D2toDZCy/lC8OWnYXEzz3ywU4bcS7Q
X2HUfwJBAJC6jlXUyhxK5P5SaBLF8MfhpuOtM+pQMfFcTwS3So6GTkU0/fTV0ztF
ypQxY76Hn7bwrQViOGI6RZxnfPBb4UECQQDU+fQ5cEhrm6CnKOigmK+4bcNUhLPA
sjsTDoMkqRlKH8QEx8XXh0sZl1DkO7ycJJ305C98Hz1KcN7WCuPl2QGzAkBJlqwK
IDYYby7LUAh8jK45QMIr8B4GF5KHnnAPpKVZmcotjO6C83E3j+40YZg1Yaxuk4Rd
Kcj5DELkelqZoUd+
-----END PRIVATE KEY-----
)";
inline const char* const kPublicKeyPem = R"(-----BEGIN PUBLIC KEY-----
MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQDrIUVTVdyiesIbFHexbBzEE3me
OHU47YDgzisliQT6BvWBbHDjkuWevXuu6sz7bbvM/59mHh7dNX7ObgTJeg+iG337
Z/spz1ksG2R4ODVYgw1ERoFujZ0zrpAl0mXdStX5vJt8g7d9xdo2bH/JAwXFXZrm
syqPUCNnOfrDsCH3iwIDAQAB
-----END PUBLIC KEY-----
)";
inline const char* const kEncryptedPrivateKeyPem = R"(-----BEGIN ENCRYPTED PRIVATE KEY-----
MIIC3TBXBgkqhkiG9w0BBQ0wSjApBgkqhkiG9w0BBQwwHAQIBZqc9nof2lMCAggA
MAwGCCqGSIb3DQIJBQAwHQYJYIZIAWUDBAEqBBCK/soXmPD0k+wOIczm5xHHBIIC
gOvx93M5v/4AzWyoXZeTQa5vh76aLBxS5f7AA9MykWXj3igtAyMi2zSRJoWR/Xvq
/12xGIycvbSnoPwkhCoZ2e2fA/h76cPIl7G6ljkPL5eFBJSjomZS52jfA/K34Tt1
Uo1K6Xyu+jw+RtipYE4cSFoog8k/b3Nt09oLCjXMZ9d4RBhHybfsQndM85Gqot9W
A45L8zMbsNJW4srDAxD4CdQNtvn7enMXCnPRDKRPl5mvvMpn/JirsWyBAWmLuBYs
Zd0M3C99RDixTTOdvr7b6wu+lqNJVz/fCK9VQbCCcygxle7kEWqmaAqIdYyw4wXR
WxfKvECsO7sKtcPjAjdmzdb9hBQVmxVoM9Jvo6QSBDR6gtum0cJT3KB833l25OzW
WTZNQ4xZPqb3u//0O9RZ5PPG7a4zzJojfNl1r9CpWwNhyZXtcsQ0mIQyQlODlNty
G8K15yq9J8RooCK+YEBSU1XjdFSNHeuS9zZNR8eVApt8GS9dWMPa3oew4qb3VUam
BYZvRu5ebDP8Clt8dsRRLf9wsTXUGZ3c4uNZ6ItFhqfoKesoFc2dxhrmENEUiZy2
+f6wbLInzk9WjTYhGgm8NccI1Ft4oXom3QeqRIMUKPGCXUp98Ttdp0zaYxwD8aUR
/COym3u5sC9Bgeol1tV2FnbDAdzq4sQ5BhAHeXEafIR+N3qzE1diDBZ3lIGtqjAv
TR/i95KlzekYooHh0IDxDmaklSdOe2xJJxbYeJrCF/CITvkt6my/0NNWAEKH+1Bp
79n1cQ1LbhISR05FPqXYyBML5ijwzhemouhN4tl3SY5icuVaFgTyngEvhk7bhCwF
d7K/0xxZfH4AwxLfCHTxrKI=
-----END ENCRYPTED PRIVATE KEY-----
)";
// PKCS #1 v1.5 SHA-256 signature of kSignedMessage under the private key.
inline const char* const kSignedMessage = "the launcher configuration";
inline const char* const kSignatureHex =
    "477d16860d06a0e379147c849a82b0c2d287f51a0fb71803fabb776580516feaad2a3a431d7882d49de759dea7215d19973b8bf31e75380155a2118655f2eb2a"
    "0882b5d1cd718ece78c7edc60189a60901bb2af0705ed3052c90e23ea9822182768307b9e425976c6b15b85677c6717a30f265399673c2d77ef9eabbfd052d91";
// "secret text" enciphered under the public key with PKCS #1 v1.5 padding.
inline const char* const kCiphertextHex =
    "377e864fe4cf1c2c6bfb166193ec1be7feb0714853c82de230bfcf12506bc680ec25772a27cad066ccaed19addcc170f67"
    "e2e7526aee2330b46dca4e1d344afe5b3143038b9f90985aa2658083e106ba686cd94f7048c6def77cc0a61c8488f49cac"
    "55533fb6fa8848301e85110379ffb15b1d9aca5d3155c9599ee5c35820ba";
}  // namespace fixture
