<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de_DE">
<context>
    <name>MainWindow</name>
    <message>
        <source>?</source>
        <translation>?</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Abbrechen</translation>
    </message>
    <message>
        <source>Kindler Tool</source>
        <translation>Kindler Tool</translation>
    </message>
    <message>
        <source>Close</source>
        <translation>Schließen</translation>
    </message>
    <message>
        <source>Confirm New PIN/Password:</source>
        <translation>Neuen PIN-Code/neues Passwort bestätigen:</translation>
    </message>
    <message>
        <source>Confirm the new PIN:</source>
        <translation>Neuen PIN-Code bestätigen:</translation>
    </message>
    <message>
        <source>Confirm the new Password:</source>
        <translation>Neues Passwort bestätigen:</translation>
    </message>
    <message>
        <source>Enter New PIN/Password:</source>
        <translation>Neuer PIN-Code/neues Passwort:</translation>
    </message>
    <message>
        <source>Enter Temporary PIN/Password:</source>
        <translation>Vorübergehender PIN-Code/vorübergehendes Passwort:</translation>
    </message>
    <message>
        <source>Enter a new PIN:</source>
        <translation>Geben Sie einen neuen PIN-Code ein:</translation>
    </message>
    <message>
        <source>Enter a new Password:</source>
        <translation>Geben Sie ein neues Passwort ein:</translation>
    </message>
    <message>
        <source>If that is the case, click &quot;I agree&quot;. Otherwise, click &quot;Cancel&quot; and contact Zorvak Customer Care</source>
        <translation>Wenn dies der Fall ist, klicken Sie auf &quot;Ich bin einverstanden&quot;. Wenn nicht, klicken Sie auf &quot;Abbrechen&quot; und wenden Sie sich an Zorvak Customer Care.</translation>
    </message>
    <message>
        <source>Initial Text</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>MainWindow</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>OK</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>PIN:</source>
        <translation>PIN-Code:</translation>
    </message>
    <message>
        <source>Password:</source>
        <translation>Passwort:</translation>
    </message>
    <message>
        <source>Please enter a new PIN and confirm.</source>
        <translation>Bitte geben Sie einen neuen PIN-Code ein und bestätigen Sie ihn.</translation>
    </message>
    <message>
        <source>Please enter a new PIN on the PinPad reader and confirm.</source>
        <translation>Bitte geben Sie einen neuen PIN-Code am PinPad-Leser ein und bestätigen Sie ihn.</translation>
    </message>
    <message>
        <source>Please enter a new password below and confirm.</source>
        <translation>Bitte geben Sie unten ein neues Passwort ein und bestätigen Sie es.</translation>
    </message>
    <message>
        <source>Please enter your PIN below.</source>
        <translation>Bitte geben Sie unten Ihren PIN-Code ein.</translation>
    </message>
    <message>
        <source>Please enter your PIN on the PinPad reader.</source>
        <translation>Bitte geben Sie Ihren PIN-Code am PinPad-Leser ein.</translation>
    </message>
    <message>
        <source>Please enter your password below.</source>
        <translation>Bitte geben Sie unten Ihr Passwort ein.</translation>
    </message>
    <message>
        <source>Please enter your temporary PIN below.</source>
        <translation>Bitte geben Sie unten Ihren vorübergehenden PIN-Code ein.</translation>
    </message>
    <message>
        <source>Please enter your temporary PIN on the PinPad reader.</source>
        <translation>Bitte geben Sie Ihren vorübergehenden PIN-Code am PinPad-Leser ein.</translation>
    </message>
    <message>
        <source>Please enter your temporary password below.</source>
        <translation>Bitte geben Sie unten Ihr vorübergehendes Passwort ein.</translation>
    </message>
    <message>
        <source>Please verify, without removing your card from the card reader, that the information displayed on your SmartCard corresponds to the information displayed on your screen.</source>
        <translation>Bitte prüfen Sie, ohne die Karte aus dem Kartenleser zu nehmen, ob die Angaben auf Ihrer SmartCard mit den Angaben auf dem Bildschirm übereinstimmen.</translation>
    </message>
    <message>
        <source>Remark: Do not use an obvious PIN such as &quot;123456&quot;. Never write down your PIN.</source>
        <translation>Hinweis: Verwenden Sie keinen naheliegenden PIN-Code wie &quot;123456&quot;. Schreiben Sie Ihren PIN-Code niemals auf.</translation>
    </message>
    <message>
        <source>Remark: Do not use an obvious password such as &quot;123456&quot;. Never write down your password.</source>
        <translation>Hinweis: Verwenden Sie kein naheliegendes Passwort wie &quot;123456&quot;. Schreiben Sie Ihr Passwort niemals auf.</translation>
    </message>
    <message>
        <source>Temporary </source>
        <translation>Vorübergehend </translation>
    </message>
    <message>
        <source>To exit, press cancel on the reader.</source>
        <translation>Zum Beenden drücken Sie Abbrechen am Leser.</translation>
    </message>
    <message>
        <source>You may use letters, figures and symbols in your password.</source>
        <translation>Sie dürfen Buchstaben, Ziffern und Symbole in Ihrem Passwort verwenden.</translation>
    </message>
    <message>
        <source>Your PIN must be between 6 and 8 digits long.</source>
        <translation>Ihr PIN-Code muss 6 bis 8 Ziffern lang sein.</translation>
    </message>
    <message>
        <source>Your PIN must be between 6 and 8 digits long. Only digits are allowed.</source>
        <translation>Ihr PIN-Code muss 6 bis 8 Ziffern lang sein. Nur Ziffern sind erlaubt.</translation>
    </message>
    <message>
        <source>Your password must contain between 6 and 8 characters. The password is not case-sensitive.</source>
        <translation>Ihr Passwort muss 6 bis 8 Zeichen enthalten. Groß- und Kleinschreibung wird nicht unterschieden.</translation>
    </message>
</context>
<context>
    <name>QObject</name>
    <message>
        <source>More info</source>
        <translation>Mehr info</translation>
    </message>
    <message>
        <source>Something went wrong.&lt;br&gt;Click the following link for more information (Error </source>
        <translation>Ein Fehler trat auf.&lt;br&gt;Für weitere Informationen auf den Link unten klicken (Error </translation>
    </message>
</context>
<context>
    <name>zorvak::ActivationProcess</name>
    <message>
        <source>Close</source>
        <translation>Schließen</translation>
    </message>
    <message>
        <source>Verify the SmartCard</source>
        <translation>SmartCard überprüfen</translation>
    </message>
</context>
<context>
    <name>zorvak::StateChangePassword</name>
    <message>
        <source>A technical error prevented us from activating your SmartCard.</source>
        <translation>Ein technischer Fehler hat die Aktivierung Ihrer SmartCard verhindert.</translation>
    </message>
    <message>
        <source>Change Password</source>
        <translation>Passwort ändern</translation>
    </message>
    <message>
        <source>Change Pin</source>
        <translation>PIN-Code ändern</translation>
    </message>
    <message>
        <source>Click the following link for more information.</source>
        <translation>Klicken Sie auf den folgenden Link für weitere Informationen.</translation>
    </message>
    <message>
        <source>Please contact Zorvak Customer Care before trying again</source>
        <translation>Wenden Sie sich an Zorvak Customer Care, bevor Sie es erneut versuchen</translation>
    </message>
    <message>
        <source>Please try again.</source>
        <translation>Bitte versuchen Sie es erneut.</translation>
    </message>
    <message>
        <source>Please try again. The PIN must be 6 to 8 digits long.</source>
        <translation>Bitte versuchen Sie es erneut. Der PIN-Code muss 6 bis 8 Ziffern lang sein.</translation>
    </message>
    <message>
        <source>Please try again. The PIN must be 6 to 8 digits long. Only digits are allowed.</source>
        <translation>Bitte versuchen Sie es erneut. Der PIN-Code muss 6 bis 8 Ziffern lang sein. Nur Ziffern sind erlaubt.</translation>
    </message>
    <message>
        <source>Please try again. The password must be 6 to 8 characters long.</source>
        <translation>Bitte versuchen Sie es erneut. Das Passwort muss 6 bis 8 Zeichen lang sein.</translation>
    </message>
    <message>
        <source>The PIN is empty or does&apos;t match. Please try again.</source>
        <translation>Der PIN-Code ist leer oder stimmt nicht überein. Bitte versuchen Sie es erneut.</translation>
    </message>
    <message>
        <source>The operation was cancelled.</source>
        <translation>Der Vorgang wurde abgebrochen.</translation>
    </message>
    <message>
        <source>The password is empty or doesn&apos;t match. Please try again.</source>
        <translation>Das Passwort ist leer oder stimmt nicht überein. Bitte versuchen Sie es erneut.</translation>
    </message>
    <message>
        <source>Your PIN could not be modified.</source>
        <translation>Ihr PIN-Code konnte nicht geändert werden.</translation>
    </message>
    <message>
        <source>Your password could not be modified.</source>
        <translation>Ihr Passwort konnte nicht geändert werden.</translation>
    </message>
    <message>
        <source>retries left</source>
        <translation>verbleibende Versuche</translation>
    </message>
</context>
<context>
    <name>zorvak::StateCheckConfig</name>
    <message>
        <source>...Please connect reader to your computer...</source>
        <translation>...Bitte schließen Sie den Leser an Ihren Computer an...</translation>
    </message>
    <message>
        <source>...Please insert your SmartCard...</source>
        <translation>...Bitte stecken Sie Ihre SmartCard ein...</translation>
    </message>
    <message>
        <source>Check Configuration</source>
        <translation>Konfiguration überprüfen</translation>
    </message>
    <message>
        <source>The operation was cancelled.</source>
        <translation>Der Vorgang wurde abgebrochen.</translation>
    </message>
</context>
<context>
    <name>zorvak::StateError</name>
    <message>
        <source>Cancel</source>
        <translation>Abbrechen</translation>
    </message>
    <message>
        <source>Information</source>
        <translation>Information</translation>
    </message>
    <message>
        <source>Retry</source>
        <translation>Erneut versuchen</translation>
    </message>
    <message>
        <source>To retry activating your SmartCard, press &quot;Retry&quot;. To exit, press &quot;Cancel&quot;.</source>
        <translation>Um die Aktivierung Ihrer SmartCard erneut zu versuchen, drücken Sie &quot;Erneut versuchen&quot;. Zum Beenden drücken Sie &quot;Abbrechen&quot;.</translation>
    </message>
</context>
<context>
    <name>zorvak::StateIdentify</name>
    <message>
        <source>...Please wait...</source>
        <translation>...Warten Sie bitte ...</translation>
    </message>
    <message>
        <source>/%1</source>
        <translation>/%1</translation>
    </message>
    <message>
        <source>A technical error prevented us from activating your SmartCard.</source>
        <translation>Ein technischer Fehler hat die Aktivierung Ihrer SmartCard verhindert.</translation>
    </message>
    <message>
        <source>Click the following link for more information.</source>
        <translation>Klicken Sie auf den folgenden Link für weitere Informationen.</translation>
    </message>
    <message>
        <source>Click the following link to request a new SmartCard</source>
        <translation>Klicken Sie auf den folgenden Link, um eine neue SmartCard anzufordern</translation>
    </message>
    <message>
        <source>Identification</source>
        <translation>Identifizierung</translation>
    </message>
    <message>
        <source>Identify</source>
        <translation>Identifikation</translation>
    </message>
    <message>
        <source>Please contact Zorvak Customer Care before trying again</source>
        <translation>Wenden Sie sich an Zorvak Customer Care, bevor Sie es erneut versuchen</translation>
    </message>
    <message>
        <source>Retries left: %1</source>
        <translation>Verbleibende Versuche: %1</translation>
    </message>
    <message>
        <source>The PIN is incorrect.</source>
        <translation>Der PIN-Code ist falsch.</translation>
    </message>
    <message>
        <source>The operation was cancelled.</source>
        <translation>Der Vorgang wurde abgebrochen.</translation>
    </message>
    <message>
        <source>The password is incorrect.</source>
        <translation>Das Passwort ist falsch.</translation>
    </message>
    <message>
        <source>You can now use your SmartCard.</source>
        <translation>Sie können Ihre SmartCard jetzt verwenden.</translation>
    </message>
    <message>
        <source>You entered the wrong PIN/Password too many times.</source>
        <translation>Sie haben zu oft einen falschen PIN-Code/ein falsches Passwort eingegeben.</translation>
    </message>
    <message>
        <source>Your SmartCard is already activated.</source>
        <translation>Ihre SmartCard ist bereits aktiviert.</translation>
    </message>
    <message>
        <source>Your card has been blocked. You must request a new card.</source>
        <translation>Ihre Karte wurde gesperrt. Sie müssen eine neue Karte anfordern.</translation>
    </message>
</context>
<context>
    <name>zorvak::StateRemoveCard</name>
    <message>
        <source> You have successfully activated your SmartCard!</source>
        <translation> Sie haben Ihre SmartCard erfolgreich aktiviert!</translation>
    </message>
    <message>
        <source>...Please remove your card...</source>
        <translation>...Bitte entnehmen Sie Ihre Karte...</translation>
    </message>
    <message>
        <source>Congratulations</source>
        <translation>Herzlichen Glückwunsch</translation>
    </message>
    <message>
        <source>Remove the SmartCard</source>
        <translation>SmartCard entnehmen</translation>
    </message>
</context>
<context>
    <name>zorvak::StateSplashScreen</name>
    <message>
        <source>...Please wait...</source>
        <translation>...Warten Sie bitte ...</translation>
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
        <translation>&lt;b style=&apos;color:red;font-weight:bold&apos;&gt;IHRE KARTE IST NICHT AKTIVIERT!&lt;/b&gt; Ein Fehler ist aufgetreten.</translation>
    </message>
    <message>
        <source>Click the following link for more information</source>
        <translation>Klicken Sie auf den folgenden Link für weitere Informationen</translation>
    </message>
    <message>
        <source>I agree</source>
        <translation>Ich bin einverstanden</translation>
    </message>
    <message>
        <source>The operation was cancelled.</source>
        <translation>Der Vorgang wurde abgebrochen.</translation>
    </message>
    <message>
        <source>Verify Info</source>
        <translation>Informationen kontrollieren</translation>
    </message>
    <message>
        <source>Verify the SmartCard</source>
        <translation>SmartCard überprüfen</translation>
    </message>
</context>
</TS>
