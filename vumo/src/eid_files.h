// The eID card's identity and address files: tag-length-value elements parsed into records of
// texts. Both parsers check the length of every element they know and never read past the
// bytes they are given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

/// One kept value: its bytes, a terminating zero byte, and its length.
struct EidValue {
    std::unique_ptr<char[]> bytes;
    std::size_t length = 0;
    const char* text() const { return bytes.get(); }
};

class EidIdentity {
public:
    /// Parses the identity file; VumoException -1 on an element with a wrong length or one
    /// that reaches past the end of the file.
    EidIdentity(const unsigned char* bytes, std::size_t count);
    ~EidIdentity();
    EidIdentity(const EidIdentity&) = delete;
    EidIdentity& operator=(const EidIdentity&) = delete;

    const char* getCardNumber() const { return m_cardNumber.text(); }
    const char* getValidityBeginDate() const { return m_validityBegin.text(); }
    const char* getValidityEndDate() const { return m_validityEnd.text(); }
    const char* getIssuingMunicipality() const { return m_issuingMunicipality.text(); }
    const char* getNationalNumber() const { return m_nationalNumber.text(); }
    const char* getSurname() const { return m_surname.text(); }
    const char* getFirstNames() const { return m_firstNames.text(); }
    const char* getFirstLetterOfThirdGivenName() const { return m_thirdNameLetter.text(); }
    const char* getNationality() const { return m_nationality.text(); }
    const char* getBirthLocation() const { return m_birthLocation.text(); }
    const char* getBirthDate() const { return m_birthDate.text(); }
    const char* getGender() const { return m_gender.text(); }
    const char* getNobleCondition() const { return m_nobleCondition.text(); }
    const char* getDocumentType() const { return m_documentType.text(); }
    const char* getSpecialStatus() const { return m_specialStatus.text(); }
    const char* getDuplicate() const { return m_duplicate.text(); }
    const char* getSpecialOrganisation() const { return m_specialOrganisation.text(); }
    const char* getDateAndCountryOfProtection() const { return m_protection.text(); }

private:
    void parse(const unsigned char* bytes, std::size_t count);

    std::uint32_t m_version = 0;
    EidValue m_cardNumber;
    EidValue m_chipNumber;
    EidValue m_validityBegin;
    EidValue m_validityEnd;
    EidValue m_issuingMunicipality;
    EidValue m_nationalNumber;
    EidValue m_surname;
    EidValue m_firstNames;
    EidValue m_thirdNameLetter;
    EidValue m_nationality;
    EidValue m_birthLocation;
    EidValue m_birthDate;
    EidValue m_gender;
    EidValue m_nobleCondition;
    EidValue m_documentType;
    EidValue m_specialStatus;
    EidValue m_pictureHash;
    EidValue m_duplicate;
    EidValue m_specialOrganisation;
    EidValue m_protection;
};

class EidAddress {
public:
    /// Parses the address file; VumoException -1 like EidIdentity.
    EidAddress(const unsigned char* bytes, std::size_t count);
    ~EidAddress();
    EidAddress(const EidAddress&) = delete;
    EidAddress& operator=(const EidAddress&) = delete;

    const char* getStreetAndNumber() const { return m_street.text(); }
    const char* getZipCode() const { return m_zipCode.text(); }
    const char* getMunicipality() const { return m_municipality.text(); }

private:
    void parse(const unsigned char* bytes, std::size_t count);

    std::uint32_t m_version = 0;
    EidValue m_street;
    EidValue m_zipCode;
    EidValue m_municipality;
};
