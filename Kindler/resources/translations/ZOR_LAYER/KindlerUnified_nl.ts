<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="nl_NL">
<context>
    <name>MainWindow</name>
    <message>
        <source>?</source>
        <translation>?</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Annuleer</translation>
    </message>
    <message>
        <source>Kindler Tool</source>
        <translation>Kindler Tool</translation>
    </message>
    <message>
        <source>Close</source>
        <translation>Sluiten</translation>
    </message>
    <message>
        <source>Confirm New PIN/Password:</source>
        <translation>Bevestig de nieuwe pincode/het nieuwe wachtwoord:</translation>
    </message>
    <message>
        <source>Confirm the new PIN:</source>
        <translation>Bevestig de nieuwe pincode:</translation>
    </message>
    <message>
        <source>Confirm the new Password:</source>
        <translation>Bevestig het nieuwe wachtwoord:</translation>
    </message>
    <message>
        <source>Enter New PIN/Password:</source>
        <translation>Nieuwe pincode/nieuw wachtwoord:</translation>
    </message>
    <message>
        <source>Enter Temporary PIN/Password:</source>
        <translation>Tijdelijke pincode/tijdelijk wachtwoord:</translation>
    </message>
    <message>
        <source>Enter a new PIN:</source>
        <translation>Voer een nieuwe pincode in:</translation>
    </message>
    <message>
        <source>Enter a new Password:</source>
        <translation>Voer een nieuw wachtwoord in:</translation>
    </message>
    <message>
        <source>If that is the case, click &quot;I agree&quot;. Otherwise, click &quot;Cancel&quot; and contact Zorvak Customer Care</source>
        <translation>Als dat het geval is, klikt u op &quot;Ik ga akkoord&quot;. Klik anders op &quot;Annuleren&quot; en contracteer Zorvak Customer Care.</translation>
    </message>
    <message>
        <source>Initial Text</source>
        <translation>Begintekst</translation>
    </message>
    <message>
        <source>MainWindow</source>
        <translation>Hoofdvenster</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>PIN:</source>
        <translation>Pincode:</translation>
    </message>
    <message>
        <source>Password:</source>
        <translation>Wachtwoord:</translation>
    </message>
    <message>
        <source>Please enter a new PIN and confirm.</source>
        <translation>Voer een nieuwe pincode in en bevestig.</translation>
    </message>
    <message>
        <source>Please enter a new PIN on the PinPad reader and confirm.</source>
        <translation>Voer een nieuwe pincode in op de PinPad-lezer en bevestig.</translation>
    </message>
    <message>
        <source>Please enter a new password below and confirm.</source>
        <translation>Voer hieronder een nieuw wachtwoord in en bevestig.</translation>
    </message>
    <message>
        <source>Please enter your PIN below.</source>
        <translation>Voer hieronder uw pincode in.</translation>
    </message>
    <message>
        <source>Please enter your PIN on the PinPad reader.</source>
        <translation>Voer uw pincode in op de PinPad-lezer.</translation>
    </message>
    <message>
        <source>Please enter your password below.</source>
        <translation>Voer hieronder uw wachtwoord in.</translation>
    </message>
    <message>
        <source>Please enter your temporary PIN below.</source>
        <translation>Voer hieronder uw tijdelijke pincode in.</translation>
    </message>
    <message>
        <source>Please enter your temporary PIN on the PinPad reader.</source>
        <translation>Voer uw tijdelijke pincode in op de PinPad-lezer.</translation>
    </message>
    <message>
        <source>Please enter your temporary password below.</source>
        <translation>Voer hieronder uw tijdelijke wachtwoord in.</translation>
    </message>
    <message>
        <source>Please verify, without removing your card from the card reader, that the information displayed on your SmartCard corresponds to the information displayed on your screen.</source>
        <translation>Controleer, zonder uw kaart uit de kaartlezer te nemen, of de gegevens op uw SmartCard overeenkomen met de gegevens op uw scherm.</translation>
    </message>
    <message>
        <source>Remark: Do not use an obvious PIN such as &quot;123456&quot;. Never write down your PIN.</source>
        <translation>Opmerking: gebruik geen voor de hand liggende pincode zoals &quot;123456&quot;. Schrijf uw pincode nooit op.</translation>
    </message>
    <message>
        <source>Remark: Do not use an obvious password such as &quot;123456&quot;. Never write down your password.</source>
        <translation>Opmerking: gebruik geen voor de hand liggend wachtwoord zoals &quot;123456&quot;. Schrijf uw wachtwoord nooit op.</translation>
    </message>
    <message>
        <source>Temporary </source>
        <translation>Tijdelijk </translation>
    </message>
    <message>
        <source>To exit, press cancel on the reader.</source>
        <translation>Druk op annuleren op de lezer om af te sluiten.</translation>
    </message>
    <message>
        <source>You may use letters, figures and symbols in your password.</source>
        <translation>U mag letters, cijfers en symbolen gebruiken in uw wachtwoord.</translation>
    </message>
    <message>
        <source>Your PIN must be between 6 and 8 digits long.</source>
        <translation>Uw pincode moet 6 tot 8 cijfers lang zijn.</translation>
    </message>
    <message>
        <source>Your PIN must be between 6 and 8 digits long. Only digits are allowed.</source>
        <translation>Uw pincode moet 6 tot 8 cijfers lang zijn. Alleen cijfers zijn toegestaan.</translation>
    </message>
    <message>
        <source>Your password must contain between 6 and 8 characters. The password is not case-sensitive.</source>
        <translation>Uw wachtwoord moet 6 tot 8 tekens bevatten. Het wachtwoord is niet hoofdlettergevoelig.</translation>
    </message>
</context>
<context>
    <name>QObject</name>
    <message>
        <source>More info</source>
        <translation>Meer info</translation>
    </message>
    <message>
        <source>Something went wrong.&lt;br&gt;Click the following link for more information (Error </source>
        <translation>Er ging iets mis.&lt;br&gt;Klik op de onderstaande link voor meer informatie (Error </translation>
    </message>
</context>
<context>
    <name>zorvak::ActivationProcess</name>
    <message>
        <source>Close</source>
        <translation>Sluiten</translation>
    </message>
    <message>
        <source>Verify the SmartCard</source>
        <translation>Controleer de SmartCard</translation>
    </message>
</context>
<context>
    <name>zorvak::StateChangePassword</name>
    <message>
        <source>A technical error prevented us from activating your SmartCard.</source>
        <translation>Door een technische fout konden wij uw SmartCard niet activeren.</translation>
    </message>
    <message>
        <source>Change Password</source>
        <translation>Wijzig wachtwoord</translation>
    </message>
    <message>
        <source>Change Pin</source>
        <translation>Verander pincode</translation>
    </message>
    <message>
        <source>Click the following link for more information.</source>
        <translation>Klik op de volgende link voor meer informatie.</translation>
    </message>
    <message>
        <source>Please contact Zorvak Customer Care before trying again</source>
        <translation>Neem contact op met Zorvak Customer Care voordat u het opnieuw probeert</translation>
    </message>
    <message>
        <source>Please try again.</source>
        <translation>Probeer het opnieuw.</translation>
    </message>
    <message>
        <source>Please try again. The PIN must be 6 to 8 digits long.</source>
        <translation>Probeer het opnieuw. De pincode moet 6 tot 8 cijfers lang zijn.</translation>
    </message>
    <message>
        <source>Please try again. The PIN must be 6 to 8 digits long. Only digits are allowed.</source>
        <translation>Probeer het opnieuw. De pincode moet 6 tot 8 cijfers lang zijn. Alleen cijfers zijn toegestaan.</translation>
    </message>
    <message>
        <source>Please try again. The password must be 6 to 8 characters long.</source>
        <translation>Probeer het opnieuw. Het wachtwoord moet 6 tot 8 tekens lang zijn.</translation>
    </message>
    <message>
        <source>The PIN is empty or does&apos;t match. Please try again.</source>
        <translation>De pincode is leeg of komt niet overeen. Probeer het opnieuw.</translation>
    </message>
    <message>
        <source>The operation was cancelled.</source>
        <translation>De bewerking werd geannuleerd.</translation>
    </message>
    <message>
        <source>The password is empty or doesn&apos;t match. Please try again.</source>
        <translation>Het wachtwoord is leeg of komt niet overeen. Probeer het opnieuw.</translation>
    </message>
    <message>
        <source>Your PIN could not be modified.</source>
        <translation>Uw pincode kon niet worden gewijzigd.</translation>
    </message>
    <message>
        <source>Your password could not be modified.</source>
        <translation>Uw wachtwoord kon niet worden gewijzigd.</translation>
    </message>
    <message>
        <source>retries left</source>
        <translation>nog resterende pogingen</translation>
    </message>
</context>
<context>
    <name>zorvak::StateCheckConfig</name>
    <message>
        <source>...Please connect reader to your computer...</source>
        <translation>...Sluit de lezer aan op uw computer...</translation>
    </message>
    <message>
        <source>...Please insert your SmartCard...</source>
        <translation>...Plaats uw SmartCard...</translation>
    </message>
    <message>
        <source>Check Configuration</source>
        <translation>Controleer de configuratie</translation>
    </message>
    <message>
        <source>The operation was cancelled.</source>
        <translation>De bewerking werd geannuleerd.</translation>
    </message>
</context>
<context>
    <name>zorvak::StateError</name>
    <message>
        <source>Cancel</source>
        <translation>Annuleren</translation>
    </message>
    <message>
        <source>Information</source>
        <translation>Informatie</translation>
    </message>
    <message>
        <source>Retry</source>
        <translation>Opnieuw proberen</translation>
    </message>
    <message>
        <source>To retry activating your SmartCard, press &quot;Retry&quot;. To exit, press &quot;Cancel&quot;.</source>
        <translation>Druk op &quot;Opnieuw proberen&quot; om uw SmartCard opnieuw te activeren. Druk op &quot;Annuleren&quot; om af te sluiten.</translation>
    </message>
</context>
<context>
    <name>zorvak::StateIdentify</name>
    <message>
        <source>...Please wait...</source>
        <translation>...Even geduld aub ...</translation>
    </message>
    <message>
        <source>/%1</source>
        <translation>/%1</translation>
    </message>
    <message>
        <source>A technical error prevented us from activating your SmartCard.</source>
        <translation>Door een technische fout konden wij uw SmartCard niet activeren.</translation>
    </message>
    <message>
        <source>Click the following link for more information.</source>
        <translation>Klik op de volgende link voor meer informatie.</translation>
    </message>
    <message>
        <source>Click the following link to request a new SmartCard</source>
        <translation>Klik op de volgende link om een nieuwe SmartCard aan te vragen</translation>
    </message>
    <message>
        <source>Identification</source>
        <translation>Identificatie</translation>
    </message>
    <message>
        <source>Identify</source>
        <translation>Identificatie</translation>
    </message>
    <message>
        <source>Please contact Zorvak Customer Care before trying again</source>
        <translation>Neem contact op met Zorvak Customer Care voordat u het opnieuw probeert</translation>
    </message>
    <message>
        <source>Retries left: %1</source>
        <translation>Nog resterende pogingen: %1</translation>
    </message>
    <message>
        <source>The PIN is incorrect.</source>
        <translation>De pincode is onjuist.</translation>
    </message>
    <message>
        <source>The operation was cancelled.</source>
        <translation>De bewerking werd geannuleerd.</translation>
    </message>
    <message>
        <source>The password is incorrect.</source>
        <translation>Het wachtwoord is onjuist.</translation>
    </message>
    <message>
        <source>You can now use your SmartCard.</source>
        <translation>U kunt uw SmartCard nu gebruiken.</translation>
    </message>
    <message>
        <source>You entered the wrong PIN/Password too many times.</source>
        <translation>U hebt te vaak een verkeerde pincode/een verkeerd wachtwoord ingevoerd.</translation>
    </message>
    <message>
        <source>Your SmartCard is already activated.</source>
        <translation>Uw SmartCard is al geactiveerd.</translation>
    </message>
    <message>
        <source>Your card has been blocked. You must request a new card.</source>
        <translation>Uw kaart is geblokkeerd. U moet een nieuwe kaart aanvragen.</translation>
    </message>
</context>
<context>
    <name>zorvak::StateRemoveCard</name>
    <message>
        <source> You have successfully activated your SmartCard!</source>
        <translation> U hebt uw SmartCard met succes geactiveerd!</translation>
    </message>
    <message>
        <source>...Please remove your card...</source>
        <translation>...Verwijder uw kaart...</translation>
    </message>
    <message>
        <source>Congratulations</source>
        <translation>Gefeliciteerd</translation>
    </message>
    <message>
        <source>Remove the SmartCard</source>
        <translation>Verwijder de SmartCard</translation>
    </message>
</context>
<context>
    <name>zorvak::StateSplashScreen</name>
    <message>
        <source>...Please wait...</source>
        <translation>...Even geduld aub ...</translation>
    </message>
    <message>
        <source>Kindler Tool</source>
        <translation>Kindler Tool</translation>
    </message>
</context>
<context>
    <name>zorvak::StateVerifyCardInfo</name>
    <message>
        <source>&lt;b style=&apos;color:red;font-weight:bold&apos;&gt;YOUR CARD IS NOT ACTIVATED!&lt;/b&gt; There was an error.</source>
        <translation>&lt;b style=&apos;color:red;font-weight:bold&apos;&gt;UW KAART IS NIET GEACTIVEERD!&lt;/b&gt; Er is een fout opgetreden.</translation>
    </message>
    <message>
        <source>Click the following link for more information</source>
        <translation>Klik op de volgende link voor meer informatie</translation>
    </message>
    <message>
        <source>I agree</source>
        <translation>Ik ga akkoord</translation>
    </message>
    <message>
        <source>The operation was cancelled.</source>
        <translation>De bewerking werd geannuleerd.</translation>
    </message>
    <message>
        <source>Verify Info</source>
        <translation>Controleer info</translation>
    </message>
    <message>
        <source>Verify the SmartCard</source>
        <translation>Controleer de SmartCard</translation>
    </message>
</context>
</TS>
